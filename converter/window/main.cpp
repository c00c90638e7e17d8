// BrannochConvert: the converter's window program.
//
// --help and --version are answered before the application object is made,
// so that they work where no display is.
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "converter/window/main_window.h"
#include "engine/versions.h"

namespace {

constexpr const char* kHelp =
    "BrannochConvert: convert a project's table from table version 1.01 to 2.0 in a window.\n"
    "\n"
    "Usage: BrannochConvert [--help | --version]\n"
    "\n"
    "Browse to a directory, select a project's settings file NAME.brx and press Convert:\n"
    "when it says TableVersion=1.01, the table NAME beside it is upgraded to the current\n"
    "table format and the settings file is stamped TableVersion=2.0. The status line\n"
    "under the lists says what happened.\n"
    "\n"
    "Passwords: an encrypted table is opened with the password of the environment\n"
    "variable QUIRAM_PASSWORD when it is set; else, or when that one is wrong, a dialog\n"
    "asks for it. brannoch-convert --password converts encrypted projects from a script.\n"
    "\n"
    "Options:\n"
    "  --help     Print this help and exit\n"
    "  --version  Print the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", quiram::ProgramVersionText("BrannochConvert").c_str());
      return 0;
    }
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(quiram::converter::kApplicationTitle);
  quiram::converter::TForm1 form;
  form.show();
  return QApplication::exec();
}
