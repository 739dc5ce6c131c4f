// Helpers shared by the POSIX implementation only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

#include "platform/files.h"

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

// A failure with the system's error number `err`.
inline Status Errno(std::string context, int err) {
  return Status::Fail(std::error_code(err, std::generic_category()), std::move(context));
}

}  // namespace sz::platform::posix
