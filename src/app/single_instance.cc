#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace sz::app {

std::string TSingleInstance::LockFilePath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::string(runtime) + "/SyncZelcora.lock";
  return "/tmp/SyncZelcora-" + std::to_string(::getuid()) + ".lock";
}

TSingleInstance::~TSingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

bool TSingleInstance::Acquire() {
  if (fd_ >= 0) return true;
  // O_NOFOLLOW: in the shared /tmp a planted link must not point us at some
  // other file. O_CLOEXEC: programs we start (the file manager) must not
  // inherit the lock.
  int fd = ::open(LockFilePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const bool held_elsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    return !held_elsewhere;
  }
  fd_ = fd;
  return true;
}

}  // namespace sz::app
