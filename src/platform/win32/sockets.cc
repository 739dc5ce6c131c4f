// Sockets that a network library opened, on Windows.
#include <winsock2.h>

#include <chrono>

#include "platform/net.h"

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

// Readable now (bytes, the peer's close or an error), without waiting.
static bool ReadableNow(SOCKET socket) {
  fd_set readable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  FD_SET(socket, &readable);
  FD_SET(socket, &failed);
  timeval none{0, 0};
  return ::select(0, &readable, nullptr, &failed, &none) != 0;  // ready, or select failed
}

long PeekSocket(intptr_t fd, char* buf, size_t size) {
  const auto socket = static_cast<SOCKET>(fd);
  // Windows has no MSG_DONTWAIT: recv is only called once select says it
  // will not block.
  if (!ReadableNow(socket)) return -1;
  const int n = ::recv(socket, buf, static_cast<int>(size), MSG_PEEK);
  return n >= 0 ? static_cast<long>(n) : -1;
}

bool SocketHasInput(intptr_t fd) { return ReadableNow(static_cast<SOCKET>(fd)); }

}  // namespace sz::platform
