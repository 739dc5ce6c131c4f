// synczelcora.exe: the program on Windows. With no option it opens the
// window (main_window.h); the command-line modes are the same presenter over
// a console view as on Linux (app/console_mode), their screen lines going to
// standard output in UTF-8.
#include <windows.h>
#include <objbase.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/console_mode.h"
#include "platform/platform.h"
#include "platform/win32/win_util.h"
#include "win/main_window.h"

namespace {

constexpr char kAlreadyRunning[] = "Já existe uma instância da aplicação em execução.";

// The executable is a console program, so the command-line modes write to
// the console they were started from. Started on its own (from Explorer, the
// Start menu or at login) it got a console of its own, which the window does
// not need: let it go.
void DropOwnConsole() {
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) == 1) FreeConsole();
}

int RunWindow() {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, L"SyncZelcora");
  if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
    // The plain message box: no icon, one OK button.
    MessageBoxW(nullptr, sz::platform::win32::Widen(kAlreadyRunning).c_str(), L"SyncZelcora",
                MB_OK | MB_SETFOREGROUND);
    return sz::app::kExitAlreadyRunning;
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  int status = 1;
  {
    sz::win::MainWindow window;
    if (window.Create(GetModuleHandleW(nullptr))) {
      status = window.Run();
    } else {
      std::fprintf(stderr, "synczelcora: the window could not be created\n");
    }
  }
  CoUninitialize();
  return status;
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  using namespace sz::app;
  std::setlocale(LC_ALL, "");
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(sz::platform::win32::Narrow(wargv[i]));

  const Options options = ParseOptions(args);
  if (const auto status = AnswerWithoutRunning(options)) return *status;
  if (options.mode == Mode::kWindow) {
    DropOwnConsole();
    return RunWindow();
  }
  // Ctrl+C, Ctrl+Break and the console closing end the headless loop cleanly.
  if (options.mode == Mode::kHeadless) sz::platform::HoldTerminationRequests();

  // One copy per Windows session: a named mutex without the "Global\" or
  // "Local\" prefix lives in the session's own namespace. Held until the
  // process ends; when no handle comes back at all, start as the only copy.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, L"SyncZelcora");
  if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
    std::fprintf(stderr, "%s\n", kAlreadyRunning);
    return kExitAlreadyRunning;
  }
  const int status = options.mode == Mode::kOnce ? RunOnce() : RunHeadless();
  std::fflush(stdout);
  return status;
}
