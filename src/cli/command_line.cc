/*
 * Turns the argument list into Options, answers the modes that need no run (errors, help, version,
 * writing defaults) and reports whether a display is at hand. main calls ParseOptions, then
 * AnswerWithoutRunning, and runs the window, --once or --headless only when the latter returns
 * nothing.
 */
#include "cli/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/paths.h"
#include "sync/first_run_defaults.h"

namespace sz::app {

Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  bool mode_set = false;
  // Repeating the same mode is accepted, but a different second mode records an error: "--once
  // --headless" stops at the second argument.
  auto set_mode = [&](Mode m, const std::string& arg) {
    if (mode_set && o.mode != m) {
      o.error = "option '" + arg + "' cannot be combined with the one before it";
    }
    o.mode = m;
    mode_set = true;
  };
  for (const std::string& arg : args) {
    if (arg == "--once") {
      set_mode(Mode::kOnce, arg);
    } else if (arg == "--headless") {
      set_mode(Mode::kHeadless, arg);
    } else if (arg == "--help" || arg == "-h") {
      // Help and version end parsing at once, so arguments after them are not checked; an error
      // before them has already returned.
      o.mode = Mode::kHelp;
      return o;
    } else if (arg == "--version" || arg == "-V") {
      o.mode = Mode::kVersion;
      return o;
    } else if (arg == "--write-defaults") {
      set_mode(Mode::kWriteDefaults, arg);
    } else if (std::string_view(arg).starts_with("--write-defaults=") && arg.size() > 17) {
      set_mode(Mode::kWriteDefaults, arg);
      o.defaults_for = arg.substr(17);
    } else if (std::string_view(arg).starts_with("--screenshot=") && arg.size() > 13) {
      o.screenshot = arg.substr(13);
    } else {
      o.error = "unknown option '" + arg + "'";
    }
    // Parsing stops at the first error, so only that one is reported.
    if (!o.error.empty()) return o;
  }
  // Checked after the loop because the mode may be set after the screenshot: "--screenshot=a.png
  // --once" is refused just as the reverse order is.
  if (!o.screenshot.empty() && o.mode != Mode::kWindow) o.error = "--screenshot needs the window";
  return o;
}

std::string UsageText() {
  return "Usage: synczelcora [--once | --headless | --write-defaults[=PROGRAM]]\n"
         "Delivers the fiscal XML documents found in the configured folders to the\n"
         "Zelcora portal.\n"
         "\n"
         "  (no option)   the window, with its icon in the notification area\n"
         "  --once        one sync run, its lines on standard output, ending with the\n"
         "                summary (Enviados, Recusados, XML inválido, Já enviados,\n"
         "                Pastas com erro)\n"
         "  --headless    a run at start, then one 30 s after each run ended, without\n"
         "                a window, until SIGINT or SIGTERM\n"
         "  --write-defaults[=PROGRAM]\n"
         "                the first-run defaults beside this program (or PROGRAM):\n"
         "                the settings file when there is none, the SQLite register\n"
         "                it names when missing; never changes existing ones\n"
         "  -h, --help    show this text\n"
         "  -V, --version show the version\n"
         "\n"
         "Exit status of --once:\n"
         "  0  every document was sent or already sent, and every configured folder\n"
         "     was processed (invalid XML files, names ending in .XML and folders\n"
         "     left empty do not count)\n"
         "  1  the portal refused a document, a document failed or waits for another\n"
         "     try, a configured folder is missing or ended with an error, a folder or\n"
         "     a document could not be read, a document is over the size limit, no\n"
         "     folder or no portal URL is configured, or the program's own files could\n"
         "     not be used\n"
         "  2  the options were not understood\n"
         "  3  another copy is already running in this user session\n"
         "\n"
         "Settings: the .ini file named after the program, beside it. Logs: the LOG\n"
         "folder beside the program. Only one copy runs per user session.\n";
}

bool DisplayAvailable() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  // A platform other than xcb or wayland needs no display server: QT_QPA_PLATFORM=offscreen gives
  // true with neither DISPLAY nor WAYLAND_DISPLAY set, while QT_QPA_PLATFORM=xcb still needs one
  // of them.
  if (set("QT_QPA_PLATFORM")) {
    std::string_view platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform.starts_with("xcb") && !platform.starts_with("wayland")) return true;
  }
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

std::optional<int> AnswerWithoutRunning(const Options& options) {
  if (!options.error.empty()) {
    std::fprintf(stderr, "synczelcora: %s\n\n%s", options.error.c_str(), UsageText().c_str());
    return kExitUsage;
  }
  if (options.mode == Mode::kHelp) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (options.mode == Mode::kVersion) {
    std::printf("synczelcora %s\n", SZ_VERSION);
    return 0;
  }
  if (options.mode == Mode::kWriteDefaults) {
    // An empty defaults_for writes the defaults beside this program's own executable.
    const FirstRunOutcome outcome =
        WriteFirstRunDefaults(options.defaults_for.empty() ? ExecutablePath() : options.defaults_for);
    for (const std::string& line : outcome.done) std::printf("synczelcora: %s\n", line.c_str());
    // Standard output is flushed before the warnings go to standard error, so when both reach the
    // same terminal the done lines come first.
    std::fflush(stdout);
    for (const std::string& line : outcome.warnings) std::fprintf(stderr, "synczelcora: warning: %s\n", line.c_str());
    if (outcome.error.empty()) return 0;
    std::fprintf(stderr, "synczelcora: %s\n", outcome.error.c_str());
    return 1;
  }
  // Window, --once and --headless reach this point, leaving main to start the run.
  return std::nullopt;
}

}  // namespace sz::app
