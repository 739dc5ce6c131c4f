// synczelcora.exe: the program on Windows. The command-line modes are the
// same presenter over a console view as on Linux (app/console_mode); the
// screen lines go to standard output in UTF-8.
#include <windows.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/console_mode.h"
#include "platform/platform.h"
#include "platform/win32/win_util.h"

namespace {

constexpr char kAlreadyRunning[] = "Já existe uma instância da aplicação em execução.";

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  using namespace sz::app;
  std::setlocale(LC_ALL, "");
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(sz::platform::win32::Narrow(wargv[i]));

  const Options options = ParseOptions(args);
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
  if (options.mode == Mode::kWindow) {
    std::fprintf(stderr, "synczelcora: this build has no window yet; use --once or --headless\n\n%s",
                 UsageText().c_str());
    return kExitUsage;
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
