// synczelcora.exe: the program on Windows. For now the command-line modes:
// --once (one run) and --headless (the 30-second cycle without a window);
// the screen lines go to standard output in UTF-8.
#include <windows.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "platform/platform.h"
#include "platform/win32/win_util.h"
#include "sync/processa.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitAlreadyRunning = 3;
constexpr int kIntervalMs = 30000;
constexpr char kAlreadyRunning[] = "Já existe uma instância da aplicação em execução.";

const char kUsage[] =
    "Usage: synczelcora.exe --once | --headless\n"
    "Delivers the fiscal XML documents found in the configured folders to the\n"
    "Zelcora portal.\n"
    "\n"
    "  --once        one sync run, its lines on standard output; exit status 0\n"
    "                when every folder was processed, 1 when any folder ended\n"
    "                with an error\n"
    "  --headless    a run at start, then one 30 s after each run ended, without\n"
    "                a window, until Ctrl+C or the console closes\n"
    "  -h, --help    show this text\n"
    "  -V, --version show the version\n"
    "\n"
    "Settings: the .ini file named after the program, beside it. Logs: the LOG\n"
    "folder beside the program. Only one copy runs per Windows session (exit\n"
    "status 3 when another is running); 2 means the options were not understood.\n";

std::mutex& StdoutMutex() {
  static auto* m = new std::mutex;  // never destroyed: a worker may outlive main
  return *m;
}

void PrintLine(const std::string& line) {
  std::lock_guard lock(StdoutMutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class ConsoleObserver : public sz::ISyncObserver {
 public:
  void SyncStarted() override {}
  void AppendLine(const std::string& line) override { PrintLine(line); }
  void SyncFinished(bool had_errors) override {
    {
      std::lock_guard lock(mutex_);
      had_errors_ = had_errors_ || had_errors;
    }
    if (waiter) waiter->Wake();
  }
  bool had_errors() const {
    std::lock_guard lock(mutex_);
    return had_errors_;
  }
  sz::platform::TerminationWaiter* waiter = nullptr;

 private:
  mutable std::mutex mutex_;
  bool had_errors_ = false;
};

void StartUp(const char* mode) {
  try {
    sz::TLog::GetInstance().INFO("SyncZelcora.main", std::string("INICIANDO APLICAÇÃO (") + mode + ")");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "synczelcora: %s\n", e.what());
  }
  PrintLine(sz::ScreenDate() + " - " + sz::ScreenTime() + " - Iniciando a Aplicação.");
  PrintLine("");
  try {
    sz::LoadDatabaseParams();
    sz::LoadBaseUrl();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "synczelcora: %s\n", e.what());
  }
}

int RunOnce() {
  StartUp("--once");
  ConsoleObserver observer;
  sz::TProcessa run(observer);
  try {
    run.Execute();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "synczelcora: %s\n", e.what());
    return 1;
  }
  observer.SyncFinished(run.HadErrors());
  return observer.had_errors() ? 1 : 0;
}

int RunHeadless() {
  sz::platform::HoldTerminationRequests();
  auto* waiter = new sz::platform::TerminationWaiter;  // workers may outlive main
  if (!waiter->ok()) {
    std::fprintf(stderr, "synczelcora: cannot wait for termination requests\n");
    return 1;
  }
  StartUp("--headless");
  auto* observer = new ConsoleObserver;
  observer->waiter = waiter;
  using Woken = sz::platform::TerminationWaiter::Woken;
  for (;;) {
    try {
      sz::TProcessa::Start(*observer);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "synczelcora: %s\n", e.what());
      observer->SyncFinished(true);
    }
    if (waiter->Wait(-1, true) == Woken::kTermination) break;
    if (waiter->Wait(kIntervalMs, false) == Woken::kTermination) break;
  }
  try {
    sz::TLog::GetInstance().INFO("SyncZelcora.main", "ENCERRANDO APLICAÇÃO");
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  std::setlocale(LC_ALL, "");
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(sz::platform::win32::Narrow(wargv[i]));

  enum class Mode { kNone, kOnce, kHeadless } mode = Mode::kNone;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      std::printf("synczelcora %s\n", SZ_VERSION);
      return 0;
    }
    Mode m = arg == "--once" ? Mode::kOnce : arg == "--headless" ? Mode::kHeadless : Mode::kNone;
    if (m == Mode::kNone || (mode != Mode::kNone && mode != m)) {
      std::fprintf(stderr, "synczelcora: %s '%s'\n\n%s",
                   m == Mode::kNone ? "unknown option" : "cannot be combined with the option before it",
                   arg.c_str(), kUsage);
      return kExitUsage;
    }
    mode = m;
  }
  if (mode == Mode::kNone) {
    std::fprintf(stderr, "synczelcora: this build has no window yet; use --once or --headless\n\n%s", kUsage);
    return kExitUsage;
  }

  // One copy per Windows session: a named mutex without the "Global\" or
  // "Local\" prefix lives in the session's namespace. Held until the
  // process ends. No handle at all: start as the only copy.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, L"SyncZelcora");
  if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
    std::fprintf(stderr, "%s\n", kAlreadyRunning);
    return kExitAlreadyRunning;
  }
  int status = mode == Mode::kOnce ? RunOnce() : RunHeadless();
  std::fflush(stdout);
  // A worker still running is not waited for.
  std::_Exit(status);
}
