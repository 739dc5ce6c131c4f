/*
 * Waits on and inspects sockets with poll and recv, retrying any call a signal interrupts;
 * WaitForSocket keeps one deadline across retries, and the other two never block.
 */
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "platform/net.h"

namespace sz::platform {

bool WaitForSocket(intptr_t fd, bool read, bool write, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The time left is measured again each round, so interruptions do not stretch the wait: a 1000
    // ms wait interrupted at 300 ms polls again for 700 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{static_cast<int>(fd), static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;
  }
}

long PeekSocket(intptr_t fd, char* buf, size_t size) {
  for (;;) {
    // MSG_PEEK leaves the bytes queued for a later read; with MSG_DONTWAIT, no data gives -1
    // instead of blocking.
    const ssize_t n = ::recv(static_cast<int>(fd), buf, size, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool SocketHasInput(intptr_t fd) {
  pollfd p{static_cast<int>(fd), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc != 0;  // ready, or the poll itself failed: not to be trusted
}

}  // namespace sz::platform
