// Several uploads at once: a fixed number of slots, each with an HTTP client
// of its own (so one kept-alive connection per slot), fed from the worker's
// thread. Only the HTTP exchange runs in a slot; the caller reads every
// answer back on its own thread, so the register, the cache and the log are
// never touched from a slot.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "config/errors.h"
#include "sync/portal_pause.h"
#include "sync/upload.h"

namespace sz {

// One document to send. The pool owns the bytes until the exchange ends, and
// drops them before the answer is handed back.
struct UploadJob {
  uint64_t id = 0;  // the caller's, handed back with the answer
  std::string url;
  std::string key;
  std::string content;
  std::string filename;
};

// One document's own exchange failed under way (the portal's answer was
// not one, the connection was closed on it, a time limit): what and how.
struct ExchangeFailure {
  ErrorKind kind = ErrorKind::kPortal;
  std::string message;
};

// How one job ended: the portal's answer, this document's failed exchange,
// or anything else UploadContent raised (the portal out of reach, a stop).
struct UploadDone {
  uint64_t id = 0;
  UploadResult result;
  std::optional<ExchangeFailure> failed;
  std::exception_ptr error;
  // When the exchange ended (its body was already dropped).
  std::chrono::steady_clock::time_point finished;
  // Set when the document was handed back unsent: the portal asked for a
  // pause longer than the run waits (see portal_pause.h), which ends then.
  std::optional<std::chrono::system_clock::time_point> held_until;
};

class UploadPool {
 public:
  // `slots` transfers at most at once (at least 1). Each transfer has the
  // time limits of `options`; `stop` aborts every transfer in flight.
  // When the portal asks to slow down, no transfer starts until the time it
  // asked for; the document that was told so goes again then if the pause
  // is within `pause.longest_wait_in_run`, and is handed back unsent
  // otherwise (with every job still waiting for a slot). After a pause one
  // transfer goes at a time, and one more may go after each answer, up to
  // `slots`.
  UploadPool(size_t slots, UploadOptions options, std::stop_token stop, PauseTuning pause = {});
  // Waits for the transfers in flight (a stop request ends them at once).
  ~UploadPool();
  UploadPool(const UploadPool&) = delete;
  UploadPool& operator=(const UploadPool&) = delete;

  size_t Slots() const;
  // Jobs started and not yet handed back by Next/TryNext.
  size_t Pending() const;
  // Bytes of the bodies the pool holds: jobs started whose exchange has not
  // ended.
  uint64_t BodyBytes() const;
  // Begins as after a pause: one transfer at a time, climbing back to
  // Slots(). Call before the first Start.
  void ResumeGently();
  // Starts `job` in a free slot. Call only when Pending() < Slots().
  void Start(UploadJob job);
  // The next job that ended, waiting for one. Call only when Pending() > 0.
  UploadDone Next();
  // The next job that ended, if one has.
  std::optional<UploadDone> TryNext();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sz
