// synczelcora.exe: the program on Windows. With no option it opens the
// window (main_window.h); the command-line modes are the same presenter over
// a console view as on Linux (app/console_mode), their screen lines going to
// standard output in UTF-8. What it asks of the system goes through
// platform.h; the window's own toolkit stays in main_window.cc.
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/console_mode.h"
#include "platform/platform.h"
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
  sz::platform::UseUtf8ConsoleOutput();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(sz::platform::Utf8FromWide(wargv[i]));

  const Options options = ParseOptions(args);
  if (const auto status = AnswerWithoutRunning(options)) return *status;
  if (options.mode == Mode::kWindow) {
    // Started on its own it was given a console, which the window does not
    // need; started from a console, that console stays.
    sz::platform::ReleaseOwnConsole();
    return RunWindow();
  }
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
