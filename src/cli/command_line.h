// The program's options.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sz::app {

enum class Mode { kWindow, kOnce, kHeadless, kHelp, kVersion, kWriteDefaults };

struct Options {
  Mode mode = Mode::kWindow;
  // Developer aid: a picture of the restored window is written here and the
  // program ends (window mode only).
  std::string screenshot;
  // --write-defaults=PROGRAM: the program whose first-run defaults are
  // written; empty: this one.
  std::string defaults_for;
  std::string error;  // set when the arguments are not understood
};

Options ParseOptions(const std::vector<std::string>& args);

std::string UsageText();

// Answers the options that need no run: arguments not understood (the error
// and the usage on standard error), --help and --version (standard output),
// --write-defaults (WriteFirstRunDefaults: what was done on standard output,
// warnings and the error on standard error; status 1 when it failed).
// Returns the exit status when the program should end now, nothing otherwise.
std::optional<int> AnswerWithoutRunning(const Options& options);

// Whether a window can be shown: a Qt platform that needs no display server
// was chosen (QT_QPA_PLATFORM=offscreen...), or DISPLAY / WAYLAND_DISPLAY is set.
bool DisplayAvailable();

// Exit statuses besides 0 and 1 (run with errors).
inline constexpr int kExitUsage = 2;
inline constexpr int kExitAlreadyRunning = 3;

}  // namespace sz::app
