// Waiting on a socket a network library opened, on Windows.
#include <winsock2.h>

#include <chrono>

#include "platform/platform.h"

namespace sz::platform {

// select(), not WSAPoll(): WSAPoll does not report a connection that failed
// (it waits out its whole time-out), select() puts it in the exception set.
bool WaitForSocket(intptr_t fd, bool read, bool write, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const auto socket = static_cast<SOCKET>(fd);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if (read) FD_SET(socket, &readable);
    if (write) FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    timeval wait{static_cast<long>(left / 1000), static_cast<long>(left % 1000) * 1000};
    const int rc = ::select(0, &readable, &writable, &failed, &wait);
    if (rc != 0) return true;  // ready, or the wait failed: the library reports it
  }
}

}  // namespace sz::platform
