// Errors shared by every part of the program.
//
// Failures are exceptions of one type, Error, whose what() is the text the
// log and the screen show (an error that wraps another carries the inner
// message on a new line) and whose kind() says what failed. Callers decide by
// the kind, never by catching a narrower type. Kinds are set in one place per
// source: StatusError for the platform layer's failures, and the upload and
// register code for theirs.
#pragma once

#include <stdexcept>
#include <string>

namespace sz {

namespace platform {
struct Status;
}

enum class ErrorKind {
  kOther,     // none of the below (an impossible value, out of memory...)
  kNotFound,  // a local file or folder does not exist
  kIo,        // a local file or folder exists but could not be read, written,
              // created or deleted, or is not what was expected (a FIFO)
  kInUse,     // a local file is held by another program that refuses us for
              // now (on Windows, still open for writing); later may succeed
  // The portal could not be reached at all: a bad URL, name resolution, a
  // refused connection or one not made in time, TLS. Every document would
  // meet the same failure.
  kPortalUnreachable,
  // The portal's exchange for one document failed once under way (too many
  // redirects, an answer that could not be used, an answer that came before
  // the document was sent); the next document may fare better.
  kPortal,
  // The same, the way a portal fails for every document alike when it is
  // down or overloaded: the connection was closed or reset under way, or
  // nothing came back in time. One document failing so may be its own
  // fault; several different ones in a row are the portal's.
  kPortalConnectionLost,
  kPortalTimedOut,
  // The register could not be opened, read or written.
  kRegister,
  // The register could not be reached at all (its server is down or silent,
  // the login is refused, the driver is unknown): every document would meet
  // the same failure.
  kRegisterUnreachable,
  // The register can be read but takes no rows (the login may not insert,
  // the server or the database is read-only): nothing could be recorded, so
  // nothing is uploaded. It lasts from run to run.
  kRegisterCannotRecord,
};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, ErrorKind kind = ErrorKind::kOther)
      : std::runtime_error(what), kind_(kind) {}
  ErrorKind kind() const { return kind_; }
  // A local file or folder could not be used (kNotFound, kIo or kInUse).
  bool local_file() const {
    return kind_ == ErrorKind::kNotFound || kind_ == ErrorKind::kIo || kind_ == ErrorKind::kInUse;
  }
  // One document's exchange with the portal failed under way (kPortal,
  // kPortalConnectionLost or kPortalTimedOut).
  bool portal_exchange() const {
    return kind_ == ErrorKind::kPortal || kind_ == ErrorKind::kPortalConnectionLost ||
           kind_ == ErrorKind::kPortalTimedOut;
  }

 private:
  ErrorKind kind_;
};

// A readable name of the kind, for tests and diagnostics ("not found", ...).
const char* KindName(ErrorKind kind);

// The platform layer's failure as an Error: kNotFound when the path (or a
// folder on it) does not exist, kInUse when another program holds the file,
// kIo otherwise; its text is the status's
// message ("<what was done>: <the system's reason>").
Error StatusError(const platform::Status& status);

// "message" + "\n" + inner.what(), of the inner error's kind (kOther for an
// exception that is not an Error).
Error Wrap(const std::string& message, const std::exception& inner);

// Throws Error("<what>: <strerror(err)>"), kNotFound for ENOENT, else kIo.
[[noreturn]] void ThrowErrno(const std::string& what, int err);

}  // namespace sz
