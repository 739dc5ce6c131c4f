#include "sync/delivery.h"

#include <algorithm>
#include <chrono>

#include "config/errors.h"
#include "sync/portal_pause.h"
#include "sync/upload.h"

namespace sz {
namespace {

// The longest an accepted document's answer waits for the next upload start
// before it is recorded anyway, between two entries of the walk: a run killed
// after that does not send it again.
constexpr std::chrono::milliseconds kAnswerWait{100};

// Different contents whose exchanges fail alike one after another: the
// portal failing, not them.
constexpr size_t kPortalWideAfter = 2;

}  // namespace

Delivery::Delivery(const RunConfig& config, RunRegister& reg, DocumentCheck& check, RunReport& report,
                   SyncMemory& memory, RunStats& stats, std::stop_token stop)
    : config_(config),
      reg_(reg),
      check_(check),
      report_(report),
      memory_(memory),
      stats_(stats),
      stop_(std::move(stop)),
      slots_(reg.HoldsOneDocumentAtATime() ? 1 : std::max<size_t>(config.uploads, 1)) {}

Delivery::~Delivery() = default;

bool Delivery::Due(const Document& doc) {
  if (memory_.RetryDue(doc.route(), doc.path, doc.identity, std::chrono::milliseconds(config_.tuning.retry_cap_ms))) {
    return true;
  }
  report_.WaitingRetry();  // its own exchange failed lately: it waits its turn
  return false;
}

// The bodies in flight must leave room for the document under the cap (one
// larger than the cap waits until nothing else is in flight). No upload
// starts before the room is made, so the answers that come meanwhile are
// recorded as they come.
void Delivery::BeforeRead(uint64_t size) {
  if (!pool_) return;
  const uint64_t cap = config_.tuning.body_bytes_in_flight;
  while (pool_->Pending() > 0 && pool_->BodyBytes() + size > cap) {
    RecordAnswers();
    UploadFinished(pool_->Next());
  }
}

// Not delivered, and held by this agent from here until recorded or given
// up; a document another machine is delivering right now waits for the
// next run.
ClaimResult Delivery::Claim(const Document& doc) {
  // The same content met again (a copy, a link) while its upload is in
  // flight: its answer decides, as if the uploads went one by one.
  WaitForSame(doc.hash, doc.category);
  const ClaimResult claim = reg_.Claim(doc.hash, doc.category);
  switch (claim) {
    case ClaimResult::kSent:
      report_.AlreadySent();
      memory_.RetrySucceeded(doc.route(), doc.path);
      break;
    case ClaimResult::kBusy:
      report_.LeftToOtherAgent();
      break;
    case ClaimResult::kClaimed:
      break;
  }
  return claim;
}

// What a claim that did not succeed means for the document.
static DeliveryOutcome Unclaimed(ClaimResult claim) {
  return claim == ClaimResult::kSent ? DeliveryOutcome::kAlreadySent : DeliveryOutcome::kLeftToOther;
}

DeliveryOutcome Delivery::Deliver(Document doc) {
  if (ClaimResult claim = Claim(doc); claim != ClaimResult::kClaimed) return Unclaimed(claim);
  struct ReleaseClaim {
    RunRegister& reg;
    ~ReleaseClaim() { reg.Release(); }
  } release{reg_};
  // With several slots the register holds nothing between Claim and Record,
  // so the document may leave this scope in flight; with one that holds a
  // document, its answer is dealt with before this scope ends.
  if (HoldForPause(memory_, config_.base_url, report_.summary())) return DeliveryOutcome::kNotSent;
  if (doc.from_cache) {
    std::string failure;
    switch (check_.Load(doc, failure)) {
      case LoadOutcome::kSame:
        break;
      case LoadOutcome::kChanged:  // a new Claim gives up the old content's hold
        if (ClaimResult claim = Claim(doc); claim != ClaimResult::kClaimed) return Unclaimed(claim);
        break;
      case LoadOutcome::kFailed:
        DocumentFailed(doc.path, doc.category, doc.identity, failure);
        return DeliveryOutcome::kFailed;
      case LoadOutcome::kInvalid:
      case LoadOutcome::kTooLarge:
        return DeliveryOutcome::kNotSent;
    }
  }
  return Send(std::move(doc));
}

// Hands the document to a free slot, waiting for one. Transfers that failed
// meanwhile are dealt with first: a failure that ends the folder ends it
// here, and this document is not started. The portal's answers wait until
// the new upload is under way, and one of them is then recorded, so that
// the commits go on while the slots are busy.
DeliveryOutcome Delivery::Send(Document doc) {
  if (!pool_) {
    pool_ = std::make_unique<UploadPool>(slots_, config_.tuning.upload, stop_, config_.tuning.pause);
    if (ResumingAfterPause(memory_, config_.base_url)) pool_->ResumeGently();
  }
  while (auto done = pool_->TryNext()) TakeAnswer(std::move(*done));
  while (!folder_end_ && pool_->Pending() >= pool_->Slots()) TakeAnswer(pool_->Next());
  RaiseFolderEnd();
  if (stop_.stop_requested()) return DeliveryOutcome::kNotSent;  // offered again at the next start
  const uint64_t id = ++next_upload_;
  in_flight_.emplace(id, InFlight{doc.path, doc.category, doc.identity, doc.hash});
  pool_->Start({id, config_.base_url + doc.route(), config_.upload_key, std::move(doc.content),
                UploadFileName(doc.root, doc.path)});
  if (slots_ > 1) {
    RecordOneAnswer();
    return DeliveryOutcome::kStarted;
  }
  UploadFinished(pool_->Next());
  RaiseFolderEnd();
  return DeliveryOutcome::kAnswered;
}

void Delivery::RaiseFolderEnd() {
  if (folder_end_) std::rethrow_exception(folder_end_);
}

// What the portal said about a document, on the worker's thread: a refusal
// is reported, an acceptance recorded (one committed statement).
void Delivery::Answered(const InFlight& doc, const UploadResult& result) {
  const std::string route(UploadRoutes.at(static_cast<size_t>(doc.category)));
  memory_.RetrySucceeded(route, doc.path);
  streak_ = {};  // the portal answers
  if (!result.accepted) return report_.Refused(doc.path, route, doc.hash, result);
  ++stats_.uploads;
  reg_.Record(doc.hash, doc.category);
  report_.Sent(route, doc.path);
}

// A transfer that failed is dealt with at once; an answer waits in
// `answered_`.
void Delivery::TakeAnswer(UploadDone done) {
  if (done.error || done.failed) {
    UploadFinished(std::move(done));
  } else {
    answered_.push_back(std::move(done));
  }
}

void Delivery::RecordDue() {
  if (!pool_) return;
  while (auto done = pool_->TryNext()) TakeAnswer(std::move(*done));
  if (answered_.empty()) return;
  const auto due = std::chrono::steady_clock::now() - kAnswerWait;
  while (!answered_.empty() && answered_.front().finished <= due) RecordOneAnswer();
}

// Records (or reports) the oldest answer still waiting; false when none was.
bool Delivery::RecordOneAnswer() {
  if (answered_.empty()) return false;
  UploadDone done = std::move(answered_.front());
  answered_.pop_front();
  UploadFinished(std::move(done));
  return true;
}

void Delivery::RecordAnswers() {
  while (RecordOneAnswer()) {
  }
}

// Deals with answers until no upload of this content on this route is in
// flight or waiting to be recorded.
void Delivery::WaitForSame(const std::string& hash, DocumentCategory category) {
  auto same = [&] {
    return std::any_of(in_flight_.begin(), in_flight_.end(),
                       [&](const auto& entry) { return entry.second.category == category && entry.second.hash == hash; });
  };
  while (same()) {
    if (!answered_.empty()) {
      RecordAnswers();
    } else if (pool_ && pool_->Pending() > 0) {
      UploadFinished(pool_->Next());
    } else {
      break;
    }
  }
}

// One transfer ended. A failure of the document's own exchange is that
// document's alone; the portal out of reach, a stop request or a failure of
// the register ends the folder once its other uploads have finished.
void Delivery::UploadFinished(UploadDone done) {
  auto node = in_flight_.extract(done.id);
  if (node.empty()) return;
  const InFlight& doc = node.mapped();
  try {
    if (done.error) std::rethrow_exception(done.error);
    if (done.failed && stop_.stop_requested()) throw Error(done.failed->message, done.failed->kind);
    if (done.failed) return ExchangeFailed(doc, *done.failed);
    if (HeldByPortal(memory_, config_.base_url, done, report_.summary())) return;
    Answered(doc, done.result);
  } catch (...) {
    if (!folder_end_) folder_end_ = std::current_exception();
  }
}

// One document's exchange failed under way. Different documents failing
// alike one after another (the connection closed or reset, or a time limit)
// are the portal failing, not them: the folder ends as for a portal out of
// reach, and none of them waits before it is tried again, so that all go at
// the first run the portal answers. Any other failure, or the first of a
// kind, is the document's own.
void Delivery::ExchangeFailed(const InFlight& doc, const ExchangeFailure& failure) {
  const std::string route(UploadRoutes.at(static_cast<size_t>(doc.category)));
  if (failure.kind != ErrorKind::kPortalConnectionLost && failure.kind != ErrorKind::kPortalTimedOut) {
    streak_ = {};
    return DocumentFailed(doc.path, doc.category, doc.identity, failure.message);
  }
  if (streak_.way != failure.kind) streak_ = {failure.kind, {}, {}};
  streak_.contents.insert(route + '\n' + doc.hash);
  if (streak_.contents.size() < kPortalWideAfter) {
    streak_.waiting.emplace_back(route, doc.path);
    return DocumentFailed(doc.path, doc.category, doc.identity, failure.message);
  }
  for (const auto& [waiting_route, path] : streak_.waiting) memory_.RetrySucceeded(waiting_route, path);
  streak_.waiting.clear();
  if (folder_end_) return;
  folder_end_ = std::make_exception_ptr(Error(failure.message + " (o mesmo com " +
                                                  std::to_string(streak_.contents.size()) +
                                                  " documentos seguidos: falha do portal)",
                                              ErrorKind::kPortalUnreachable));
}

// A failure of one document's own exchange: said with the file's name, and
// the folder goes on; the document waits before it is tried again.
void Delivery::DocumentFailed(const std::string& path, DocumentCategory category,
                              const platform::FileIdentity& identity, const std::string& error) {
  report_.DocumentFailed(path, error);
  memory_.RetryFailed(std::string(UploadRoutes.at(static_cast<size_t>(category))), path, identity);
}

void Delivery::EndFolder(std::exception_ptr end) {
  if (end && !folder_end_) folder_end_ = end;
  RecordAnswers();
  while (pool_ && pool_->Pending() > 0) UploadFinished(pool_->Next());
  if (std::exception_ptr raised = std::exchange(folder_end_, nullptr)) std::rethrow_exception(raised);
}

}  // namespace sz
