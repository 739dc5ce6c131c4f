/*
 * Runs the sync without a window, either once on the calling thread or in a loop. The loop starts
 * a background run, waits on an eventfd for its end, then waits 30 s more, and it stops on SIGINT
 * or SIGTERM read from a signalfd. Screen lines from any thread go to standard output under one
 * mutex.
 */
#include "app/console_mode.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "config/log.h"
#include "config/settings.h"
#include "sync/processa.h"

namespace sz::app {

namespace {

constexpr int kIntervalMs = 30000;

std::mutex& StdoutMutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: workers may outlive main
  return *m;
}

// The lock keeps lines from worker threads from interleaving. The flush makes each line appear at
// once even when standard output is a pipe or a file.
void PrintLine(const std::string& line) {
  std::lock_guard lock(StdoutMutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

enum class Woken { kRunEnded, kSignal, kTimeout };

// Waits for the end of a run (run_fd), a termination signal or the timeout.
Woken Wait(int signal_fd, int run_fd, int timeout_ms) {
  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {run_fd, POLLIN, 0}};
  for (;;) {
    // With run_fd negative only the signal descriptor is polled, so the wait ends on a signal, an
    // error or the timeout; a timeout of -1 waits without limit.
    int n = ::poll(fds, run_fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Woken::kSignal;  // cannot wait any more: end cleanly
    if (n == 0) return Woken::kTimeout;
    if (fds[0].revents) return Woken::kSignal;
    uint64_t count = 0;
    // Reading resets the eventfd counter to zero, so several SyncFinished calls before one wait
    // count as one run end. EAGAIN means the counter was already zero, and the wait goes on.
    if (::read(run_fd, &count, sizeof count) < 0 && errno == EAGAIN) continue;
    return Woken::kRunEnded;
  }
}

}  // namespace

void TConsoleObserver::AppendLine(const std::string& line) { PrintLine(line); }

void TConsoleObserver::SyncFinished(bool had_errors) {
  {
    std::lock_guard lock(mutex_);
    // Once set, the flag stays set, so a later clean run does not clear an earlier error.
    had_errors_ = had_errors_ || had_errors;
  }
  if (finished_fd >= 0) {
    uint64_t one = 1;
    (void)!::write(finished_fd, &one, sizeof one);
  }
}

bool TConsoleObserver::had_errors() const {
  std::lock_guard lock(mutex_);
  return had_errors_;
}

void ConsoleStartUp(const char* mode) {
  try {
    TLog::GetInstance().INFO("SyncZelcora.main", std::string("INICIANDO APLICAÇÃO (") + mode + ")");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "synczelcora: %s\n", e.what());
  }
  PrintLine(ScreenDate() + " - " + ScreenTime() + " - Iniciando a Aplicação.");
  PrintLine("");
  try {
    LoadDatabaseParams();
    LoadBaseUrl();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "synczelcora: %s\n", e.what());
  }
}

int RunOnce() {
  ConsoleStartUp("--once");
  TConsoleObserver observer;
  TProcessa run(observer);
  try {
    run.Execute();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "synczelcora: %s\n", e.what());
    observer.SyncFinished(true);
    return 1;
  }
  observer.SyncFinished(run.HadErrors());
  return observer.had_errors() ? 1 : 0;
}

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RunHeadless() {
  sigset_t set = TerminationSignals();
  // The signalfd receives these signals only because they are already blocked
  // (BlockTerminationSignals). Otherwise their default action ends the process.
  const int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  const int run_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signal_fd < 0 || run_fd < 0) {
    std::perror("synczelcora: cannot wait for signals");
    return 1;
  }
  ConsoleStartUp("--headless");
  // Workers hold a reference to the observer and may still run when the
  // process ends, so it is never destroyed.
  auto* observer = new TConsoleObserver;
  observer->finished_fd = run_fd;
  for (;;) {
    try {
      TProcessa::Start(*observer);
    } catch (const std::exception& e) {
      // Could not start a thread: try again at the next interval.
      std::fprintf(stderr, "synczelcora: %s\n", e.what());
      // Signalling the eventfd makes the next Wait return at once, so a failed start still waits
      // the full interval before the next try.
      observer->SyncFinished(true);
    }
    // The first wait is for the run's end, with no time limit. The second is 30000 ms in which
    // only a signal can cut in.
    if (Wait(signal_fd, run_fd, -1) == Woken::kSignal) break;
    if (Wait(signal_fd, -1, kIntervalMs) == Woken::kSignal) break;
  }
  try {
    TLog::GetInstance().INFO("SyncZelcora.main", "ENCERRANDO APLICAÇÃO");
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace sz::app
