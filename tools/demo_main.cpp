// Shows the engine at work on a built-in sample: its version, the table
// version texts and a composed engine error.
#include <cstdio>
#include <exception>

#include "engine/data_engine.h"

int main() {
  using namespace quiram;
  TDataEngine& engine = Engine();
  engine.Start();
  std::printf("QUIRAM engine %s\n", kEngineVersion);
  for (uint8_t v = 0; v <= 6; ++v)
    std::printf("  table version byte %u: %s\n", v, TDataEngine::VersionName(v).c_str());
  std::printf("  table of 'C:\\Proj\\NAME.DAT': %s\n", engine.TableNameOf("C:\\Proj\\NAME.DAT").c_str());
  try {
    engine.RaiseError(QUIRAM_TABLEOPEN, {.table = "customer"});
  } catch (const std::exception& e) {
    std::printf("  %s\n", e.what());
  }
  engine.Stop();
  return 0;
}
