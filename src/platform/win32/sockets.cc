// Sockets that a network library handed out, on Windows.
#include <winsock2.h>

#include "platform/platform.h"

namespace sz::platform {

bool SocketHasInput(intptr_t fd) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, 0) != 0;  // ready, or the poll itself failed: not to be trusted
}

}  // namespace sz::platform
