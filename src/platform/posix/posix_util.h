// Helpers shared by the POSIX implementation only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace sz::platform::posix {

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a late write error shows up here).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

FileIdentity IdentityOf(const struct stat& st);

}  // namespace sz::platform::posix
