/*
 * Turns failures into the shared Error type. Platform statuses and errno values get their kind by
 * a fixed rule, and Wrap keeps an inner Error's kind while putting a new message above the inner
 * one.
 */
#include "config/errors.h"

#include <cerrno>
#include <cstring>

#include "platform/status.h"

namespace sz {

const char* KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther: return "other";
    case ErrorKind::kNotFound: return "not found";
    case ErrorKind::kIo: return "I/O";
    case ErrorKind::kInUse: return "in use";
    case ErrorKind::kPortalUnreachable: return "portal unreachable";
    case ErrorKind::kPortal: return "portal";
    case ErrorKind::kPortalConnectionLost: return "portal connection lost";
    case ErrorKind::kPortalTimedOut: return "portal timed out";
    case ErrorKind::kRegister: return "register";
    case ErrorKind::kRegisterUnreachable: return "register unreachable";
    case ErrorKind::kRegisterCannotRecord: return "register cannot record";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "?";
}

Error StatusError(const platform::Status& status) {
  // Not-found is tested before in-use, so a status reporting both becomes kNotFound.
  return Error(status.message(), status.not_found() ? ErrorKind::kNotFound
                                 : status.in_use()  ? ErrorKind::kInUse
                                                    : ErrorKind::kIo);
}

Error Wrap(const std::string& message, const std::exception& inner) {
  // A plain std::exception has no kind, so the wrapped error gets kOther.
  const auto* error = dynamic_cast<const Error*>(&inner);
  return Error(message + "\n" + inner.what(), error ? error->kind() : ErrorKind::kOther);
}

void ThrowErrno(const std::string& what, int err) {
  throw Error(what + ": " + std::strerror(err), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
}

}  // namespace sz
