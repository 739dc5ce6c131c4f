#include "config/errors.h"

#include <cstring>

namespace sz {

Error Wrap(const std::string& message, const std::exception& inner) {
  return Error(message + "\n" + inner.what());
}

void ThrowErrno(const std::string& what, int err) {
  throw IoError(what + ": " + std::strerror(err));
}

}  // namespace sz
