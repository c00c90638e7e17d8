// quiramtool: creates, fills, dumps, describes and deletes tables from the
// command line. Each group of commands registers itself here; command_line.h
// shows how. Exit codes: 0 success, 1 failure, 2 usage error, 3 verify
// found damage, 128 plus the signal's number for an upgrade or repair
// stopped by SIGINT or SIGTERM.
#include <CLI/CLI.hpp>
#include <iostream>

#include "tools/quiramtool/command_line.h"
#include "tools/quiramtool/registration.h"
#include "tools/quiramtool/upgrade.h"
#include "tools/quiramtool/verify_repair.h"

int main(int argc, char** argv) {
  using namespace quiram::tool;

  std::ios::sync_with_stdio(false);

  CLI::App app{"quiramtool: create, fill, dump and inspect tables"};
  TCommandList commands;
  RegisterTableCommands(app, commands);
  RegisterUpgradeCommand(app, commands);
  RegisterVerifyRepairCommands(app, commands);
  return RunCommandLine(app, commands, argc, argv);
}
