// BrannochConvert: the converter's window program.
//
// --help and --version are answered before the application object is made,
// so that they work where no display is; so are usage errors (exit status
// 2), as the command-line programs answer them. Besides its own options the
// window takes the options of the toolkit (-platform NAME, -style NAME, ...).
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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
    "  --version  Print the version and exit\n"
    "  The toolkit's own options are taken too (-platform NAME, -style NAME, ...).\n"
    "\n"
    "Exit status: 0 when the window was closed, 2 for a usage error.\n";

constexpr const char* kUsageLine = "usage: BrannochConvert [options] (BrannochConvert --help)";

// The toolkit's own options, given with one dash or two.
constexpr std::string_view kToolkitOptionsWithValue[] = {
    "platform",    "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
    "qwindowicon", "qwindowtitle",       "session",       "style",  "stylesheet",
    "display",     "geometry",           "name",          "title",  "qmljsdebugger"};
constexpr std::string_view kToolkitFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// What is wrong with the command line, or nothing.
std::optional<std::string> UsageProblem(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() < 2 || arg.front() != '-')
      return "'" + std::string(arg) + "' is not an option; the window takes no arguments";
    std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
    const size_t equals = name.find('=');
    const bool with_value = equals != std::string_view::npos;
    name = name.substr(0, equals);
    bool known = false;
    for (std::string_view option : kToolkitOptionsWithValue) {
      if (name != option) continue;
      known = true;
      if (!with_value && ++i >= argc) return "option '" + std::string(arg) + "' needs a value";
    }
    for (std::string_view flag : kToolkitFlags) known = known || (name == flag && !with_value);
    if (!known) return "unknown option '" + std::string(arg) + "'";
  }
  return std::nullopt;
}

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
  if (const std::optional<std::string> problem = UsageProblem(argc, argv)) {
    std::fprintf(stderr, "BrannochConvert: %s\n%s\n", problem->c_str(), kUsageLine);
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(quiram::converter::kApplicationTitle);
  quiram::converter::TForm1 form;
  form.show();
  return QApplication::exec();
}
