// The running program: where it is, the local time, text the system hands
// over in wide characters, and termination requests (SIGINT, SIGTERM) and
// broken pipes.
//
// Every function is safe to call from any thread unless it says otherwise.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace sz::platform {

// The running program's full path, or "" when the system cannot say.
std::string ExecutablePath();

// The local calendar time for `t` (thread-safe).
std::tm LocalTime(std::time_t t);

// Text the system handed over in wide characters (on Windows UTF-16: the
// arguments wmain receives) as UTF-8; what is not valid becomes U+FFFD.
std::string Utf8FromWide(std::wstring_view text);

// Makes termination requests (SIGINT, SIGTERM) wait for TerminationWaiter
// instead of ending the process. Call before any thread is started, so every
// thread inherits it.
void HoldTerminationRequests();

// A write to a pipe or socket whose reader has gone fails (EPIPE) instead of
// ending the process: `synczelcora --once | head -n 1` must not stop a run
// half way. Call before any thread is started. Windows has no such signal.
void IgnoreBrokenPipes();

// Waits for a termination request, a Wake from another thread, or a time.
// One object per process (normally the console loop's).
class TerminationWaiter {
 public:
  enum class Woken { kTermination, kWake, kTimeout };

  TerminationWaiter();
  ~TerminationWaiter();
  TerminationWaiter(const TerminationWaiter&) = delete;
  TerminationWaiter& operator=(const TerminationWaiter&) = delete;

  // False when the system could not provide what is needed to wait.
  bool ok() const;
  // Wakes a Wait (now or the next one) that listens to wakes.
  void Wake();
  // timeout_ms < 0: no limit. With listen_to_wakes false, wakes are left
  // pending for a later Wait. When waiting itself fails: kTermination, so
  // the caller ends cleanly rather than spinning.
  Woken Wait(int timeout_ms, bool listen_to_wakes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sz::platform
