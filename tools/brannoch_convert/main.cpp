// brannoch-convert: converts projects from the command line, one or a whole
// site of them, through the converter's one door (converter/conversion.h)
// that the window's Convert command also uses. Beyond the window it takes
// many projects and several jobs, passwords from the command line, a file,
// the environment or the terminal, a dry run (--check), and reports each
// project in a line or as JSON (tools/brannoch_convert/batch.h).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

#include "engine/data_engine.h"
#include "tools/brannoch_convert/batch.h"
#include "tools/common/stop_signals.h"
#include "tools/common/usage.h"

namespace {

// Read only when neither --password nor --password-file put any entry in the list (see the check
// before CollectProjects), so a blank line in a password file is enough to keep this variable
// unused.
constexpr const char* kPasswordVariable = "QUIRAM_PASSWORD";

// Help text given to the CLI::App. What it says of passwords, --list, jobs and exit statuses
// describes the steps in main and in RunBatch, so a change to either should be mirrored here.
constexpr const char* kDescription =
    "brannoch-convert: converts the tables of projects from table version 1.01 to 2.0.\n"
    "\n"
    "A project is a settings file NAME.brx whose section [Program] says TableVersion=1.01,\n"
    "beside its table NAME (NAME.dat, NAME.idx, NAME.blb). Each project is converted by the\n"
    "same conversion as the window's Convert command: the table is upgraded to the current\n"
    "table format and the settings file is stamped TableVersion=2.0. The upgrade keeps the\n"
    "original files as NAME.dup, NAME.iup and NAME.bup. When its final repair mended nothing,\n"
    "NAME.dup, NAME.iup, NAME.ibk and NAME.dbk are deleted (NAME.bup is kept); when it\n"
    "mended anything, every original is kept and the line says so (and names NAME.lost, where\n"
    "the repair saved what it removed). A table found at the current version already (a\n"
    "conversion cut off before its stamp) is stamped and its backups are kept. A project at\n"
    "TableVersion 2.0 is reported \"already converted\"; one with any other TableVersion is\n"
    "skipped. Files the conversion writes keep the owner, group and mode of the table's data\n"
    "file.\n"
    "\n"
    "PATH is a NAME.brx file or a directory: the projects directly inside it, or with\n"
    "--recursive those of its whole tree. A failed project does not stop the others (unless\n"
    "--stop-on-error).\n"
    "\n"
    "Jobs: -j N converts N projects at the same time (default: the number of processors;\n"
    "-j 1 converts one after another). Each project is still converted whole, its steps in\n"
    "order; two projects of one directory never run at the same time. The report is the same\n"
    "for any N: one line per project, in the order of the projects as found (sorted paths),\n"
    "a project's line written once every project before it is done; the progress line sums\n"
    "the running projects. With --stop-on-error no project starts after a failure, and those\n"
    "already running finish and are reported. --check runs in parallel too.\n"
    "\n"
    "Before anything is written each table is looked at as the conversion will open it: its\n"
    "password, header and files, a directory that takes new files, and the free disk space\n"
    "(the upgrade writes a new copy of each table file beside the old one). --check stops\n"
    "there and reports what the conversion would report.\n"
    "\n"
    "Passwords: --password and --password-file (one password a line), both repeatable, each\n"
    "password tried; or else the environment variable QUIRAM_PASSWORD; on a terminal a\n"
    "missing one is asked for. An empty password is no password.\n"
    "\n"
    "Output: one line per project, \"PATH: what happened\" (failures on stderr). --json writes\n"
    "a JSON array instead, one object per project: project, table, table_version,\n"
    "from_version, result (converted, already converted, skipped, failed; with --check\n"
    "would be converted or would be stamped where the conversion would succeed), message, error\n"
    "({code, message, reason} or null), records, seconds, warnings, and stamped, mended,\n"
    "kept_backups, lost_file (with --check: would_convert, space_needed, space_available).\n"
    "A text that is not UTF-8 (a directory named in Latin-1) is written with U+FFFD in its\n"
    "member and exactly, as base64, in a member \"_bytes\" beside it (\"project_bytes\"); a\n"
    "list of texts gets a list \"_bytes\" (null for the texts that are UTF-8). Each line is\n"
    "flushed as it is written.\n"
    "\n"
    "--list prints the projects a run would take (PATH, --recursive) and converts nothing;\n"
    "with -0 each ends with a NUL byte, for xargs -0 or parallel -0. Split a site across\n"
    "machines by project directory: every directory on exactly one machine.\n"
    "\n"
    "Stopping: on SIGINT (Ctrl-C) or SIGTERM no project starts any more; a conversion under\n"
    "way stops at its next safe point and leaves its project as it was (temporary files\n"
    "removed), or finishes when it is nearly done. A last line says what was done and left.\n"
    "A second signal ends the program at once; the next run then finishes the clean-up.\n"
    "\n"
    "Exit status: 0 when every project was converted or had nothing to do, 1 when any\n"
    "failed, 2 for a usage error (also a path that is neither a directory nor a settings\n"
    "file NAME.brx), 130 after SIGINT, 143 after SIGTERM.\n"
    "\n"
    "Example:\n"
    "  brannoch-convert --recursive --password-file site.passwords /srv/projects\n"
    "  brannoch-convert --check --json /srv/projects/shop/SHOP.brx\n"
    "  brannoch-convert --list -0 --recursive /srv/projects";

}  // namespace

// Parses the options, gathers the passwords in order of precedence and collects the projects. It
// then either lists them or hands them to RunBatch, whose result becomes the exit status.
int main(int argc, char** argv) {
  using namespace quiram;
  using namespace quiram::brannoch;

  CLI::App app{kDescription, "brannoch-convert"};
  app.set_version_flag("--version", ProgramVersionText("brannoch-convert"));
  TOptions options;
  std::vector<std::string> password_files;
  // required() makes a command line without any PATH a parse failure, so CollectProjects always
  // gets at least one path.
  app.add_option("PATH", options.paths, "Project settings files (NAME.brx) or directories")
      ->required();
  app.add_flag("-r,--recursive", options.recursive,
               "Take the *.brx files of whole trees (without it, those directly in a directory)");
  // allow_extra_args(false) keeps each --password to a single value, so a PATH after it is not
  // taken as another password. An empty value stays in the list; MakeSession skips empty passwords
  // when it fills a session.
  app.add_option("--password", options.passwords, "A table password (repeatable; '' supplies none)")
      ->allow_extra_args(false);
  app.add_option("--password-file", password_files, "A file of table passwords, one a line");
  app.add_flag("--check", options.check,
               "Dry run: open each table as the conversion would, report what it would report "
               "and the space it needs; write nothing");
  app.add_flag("--json", options.json, "Write the report as a JSON array");
  bool list = false;
  bool list_nul = false;
  CLI::Option* list_option =
      app.add_flag("--list", list,
                   "Print the projects a run would take, one a line, in the order it takes them; "
                   "convert nothing");
  // needs() turns -0 without --list into a usage error rather than letting it be silently ignored.
  app.add_flag("-0,--null", list_nul, "With --list: end each name with a NUL byte, not a newline")
      ->needs(list_option);
  CLI::Option* verbose = app.add_flag("-v,--verbose", options.verbose, "Show the upgrade's log");
  // excludes() rejects -q together with -v, since quiet lines and the upgrade's log would
  // contradict each other.
  app.add_flag("-q,--quiet", options.quiet, "Report failures only")->excludes(verbose);
  app.add_flag("--stop-on-error", options.stop_on_error, "Stop at the first failed project");
  // The default is set before add_option, so it stays when -j is absent. RunBatch starts no more
  // threads than projects: -j 8 with 3 projects starts 3 workers, while the console is still told
  // 8 jobs and so draws the summed progress form.
  options.jobs = AvailableProcessors();
  app.add_option("-j,--jobs", options.jobs,
                 "Projects converted at the same time (default: the number of processors)")
      ->check(CLI::Range(1u, 1024u));

  // A value here means parsing has already settled the exit status, and main returns it without
  // doing any work.
  if (const std::optional<int> done = cli::ParseCommandLine(app, argc, argv)) return *done;

  for (const std::string& file : password_files) {
    // errno is cleared so the message gives the open's own failure; when the failed stream leaves
    // errno at 0, EIO is reported instead.
    errno = 0;
    std::ifstream in(file);
    if (!in) {
      return cli::UsageError(app, "cannot read the password file " + file + ": " +
                                      std::strerror(errno != 0 ? errno : EIO));
    }
    for (std::string line; std::getline(in, line);) {
      // Dropping a trailing CR makes a file with CRLF line endings give the same passwords. A
      // blank line still becomes an empty entry.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      options.passwords.push_back(line);
    }
  }

  // The environment is consulted only when the list is empty. For example, --password '' gives the
  // list [""], which is not empty, so QUIRAM_PASSWORD is not read and no password is supplied.
  if (options.passwords.empty())
    if (const char* value = std::getenv(kPasswordVariable)) options.passwords.push_back(value);

  std::string error;
  std::vector<std::string> notes;
  const std::vector<std::string> projects =
      CollectProjects(options.paths, options.recursive, &error, &notes);
  // A non-empty error from collection ends the run as a usage error before anything is converted;
  // notes are printed to stderr but do not stop the run.
  if (!error.empty()) return cli::UsageError(app, error);
  for (const std::string& note : notes)
    std::fprintf(stderr, "brannoch-convert: %s\n", note.c_str());
  // --list writes each path's bytes with fwrite, so a name that is not UTF-8 passes through
  // unchanged. It returns 1 only when stdout could not be flushed or has its error flag set.
  if (list) {
    for (const std::string& project : projects) {
      std::fwrite(project.data(), 1, project.size(), stdout);
      std::fputc(list_nul ? '\0' : '\n', stdout);
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  // Shown only where stderr is a terminal.
  options.progress = true;
  // Prompting follows stdin alone. Without a terminal, a --check run records that a password would
  // have been asked for, and a real conversion gets no OnPassword handler at all.
  options.prompt = ::isatty(STDIN_FILENO) != 0;
  // Installed only for a real run: usage errors and --list return before this point.
  cli::InstallStopHandlers("brannoch-convert");
  // The batch's status is returned as is: 0, 1, or the stop exit code after a signal.
  return RunBatch(options, projects, stdout, stderr);
}
