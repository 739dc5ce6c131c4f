// The program on Windows, built twice from the same objects: synczelcora.exe
// linked for the GUI subsystem (the Start menu, the start at login: no
// console ever appears for it) and synczelcora.com linked for the console
// subsystem (a shell picks .com before .exe for "synczelcora --once", waits
// for it and sees its exit status). With no option it opens the window
// (main_window.h); the command-line modes are the same presenter over a
// console view as on Linux (cli/console_mode), their screen lines going to
// standard output in UTF-8. What it asks of the system, the window's
// controls included, goes through the platform layer.
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/console_mode.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/locks.h"
#include "platform/program.h"
#include "win/main_window.h"

namespace {

constexpr char kAlreadyRunning[] = "Já existe uma instância da aplicação em execução.";
// One copy per Windows session.
constexpr char kInstanceName[] = "SyncZelcora";

int RunWindow() {
  if (!sz::platform::ClaimInSession(kInstanceName)) {
    sz::win::MainWindow::ShowAlone("SyncZelcora", kAlreadyRunning);
    return sz::app::kExitAlreadyRunning;
  }
  // The folder picker and the start-at-login shortcut need the desktop's
  // services on this thread for as long as the window lives.
  const sz::platform::WindowThreadServices services;
  sz::win::MainWindow window;
  if (!window.Create()) {
    std::fprintf(stderr, "synczelcora: the window could not be created\n");
    return 1;
  }
  return window.Run();
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  using namespace sz::app;
  std::setlocale(LC_ALL, "");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(sz::platform::Utf8FromWide(wargv[i]));

  const Options options = ParseOptions(args);
  if (options.mode == Mode::kWindow && options.error.empty()) {
    // synczelcora.com started on its own was given a console, which the
    // window does not need; started from a console, that console stays.
    sz::platform::ReleaseOwnConsole();
    return RunWindow();
  }
  // synczelcora.exe has no console: given a console mode in a shell, its
  // lines go to the shell's console (unless redirected). The run and its
  // exit status are the same either way; without any console the LOG still
  // holds what happened.
  sz::platform::ReachParentConsole();
  sz::platform::UseUtf8ConsoleOutput();
  if (const auto status = AnswerWithoutRunning(options)) return *status;
  // Ctrl+C, Ctrl+Break and the console closing end the headless loop cleanly.
  if (options.mode == Mode::kHeadless) sz::platform::HoldTerminationRequests();

  if (!sz::platform::ClaimInSession(kInstanceName)) {
    std::fprintf(stderr, "%s\n", kAlreadyRunning);
    return kExitAlreadyRunning;
  }
  const int status = options.mode == Mode::kOnce ? RunOnce() : RunHeadless();
  std::fflush(stdout);
  return status;
}
