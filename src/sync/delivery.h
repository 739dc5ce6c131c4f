// Delivery: the last room of a run. It takes a checked document, claims it
// in the register, reads it if the check only looked it up in the cache,
// uploads it through the pool and records the portal's acceptance (or says
// its refusal). Every document goes the same way: up to `slots` uploads in
// flight at once while the walk goes on; with one slot (WEBSERVICE/Uploads=1,
// or a register that holds one document at a time from claim to record)
// each upload's answer is dealt with before the next document is taken.
//
// A failure of one document's own exchange is that document's: an outcome
// (said, the document waits before it is tried again), and the folder goes
// on. The portal out of reach, the same failure for two documents in a row,
// a stop request or a failure of the register end the folder: once the
// uploads under way have finished and those accepted are recorded, EndFolder
// raises it (the worker's folder error rule takes it from there).
//
// It may use: the register, the upload pool, the document check (to read a
// document vouched for by the cache), SyncMemory's retry waits and the run
// report. A portal asking to slow down (portal_pause.h): no document is
// claimed while uploads to it are paused, and a document the pool hands back
// unsent is held, neither refused nor put to wait.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "sync/document.h"
#include "sync/document_check.h"
#include "sync/register.h"
#include "sync/run_config.h"
#include "sync/run_report.h"
#include "sync/sync_memory.h"
#include "sync/upload_pool.h"

namespace sz {

// What became of one document handed to Deliver.
enum class DeliveryOutcome {
  kStarted,       // on its way (its answer is dealt with later)
  kAnswered,      // accepted and recorded, or refused (one slot)
  kAlreadySent,   // the register holds this content for the route
  kLeftToOther,   // another agent is delivering it now
  kFailed,        // its own exchange, or its read, failed: it waits
  kNotSent,       // changed into something not to send, or a stop
};

class Delivery : public CheckGate {
 public:
  Delivery(const RunConfig& config, RunRegister& reg, DocumentCheck& check, RunReport& report, SyncMemory& memory,
           RunStats& stats, std::stop_token stop);
  ~Delivery() override;

  // The uploads in flight at once.
  size_t slots() const { return slots_; }

  // CheckGate: a document whose own exchange failed lately waits its turn;
  // a document is read only when the bodies in flight leave room for it.
  bool Due(const Document& doc) override;
  void BeforeRead(uint64_t size) override;

  // Claims, uploads and records a checked document. Raises only what ends
  // the folder.
  DeliveryOutcome Deliver(Document doc);
  // Between two entries of the walk: answers that have waited long enough
  // for an upload start are recorded now.
  void RecordDue();
  // The folder's end: waits for its uploads and records them; then raises
  // `end` if given, else the first failure that ended the folder, if any.
  void EndFolder(std::exception_ptr end);

 private:
  struct InFlight {
    std::string path;
    DocumentCategory category;
    platform::FileIdentity identity;
    std::string hash;
  };
  ClaimResult Claim(const Document& doc);
  DeliveryOutcome Send(Document doc);
  void Answered(const InFlight& doc, const UploadResult& result);
  void ExchangeFailed(const InFlight& doc, const ExchangeFailure& failure);
  void DocumentFailed(const std::string& path, DocumentCategory category, const platform::FileIdentity& identity,
                      const std::string& error);
  void TakeAnswer(UploadDone done);
  void UploadFinished(UploadDone done);
  bool RecordOneAnswer();
  void RecordAnswers();
  void WaitForSame(const std::string& hash, DocumentCategory category);
  void RaiseFolderEnd();

  const RunConfig& config_;
  RunRegister& reg_;
  DocumentCheck& check_;
  RunReport& report_;
  SyncMemory& memory_;
  RunStats& stats_;
  std::stop_token stop_;
  size_t slots_ = 1;
  // The transfers (made at the first upload) and what each one in flight
  // is about.
  std::unique_ptr<UploadPool> pool_;
  std::map<uint64_t, InFlight> in_flight_;
  uint64_t next_upload_ = 0;
  // Answers the pool handed back whose recording waits until the next
  // upload has started, so that a slot does not sit idle through the
  // register's synced commit, but never longer than kAnswerWait while the
  // walk goes on. Each is still in `in_flight_` until it is dealt with.
  std::deque<UploadDone> answered_;
  // The first failure that ends the folder (met while its uploads finish).
  std::exception_ptr folder_end_;
  // Exchanges that failed one after another in one way (connection lost, or
  // a time limit) since the portal last answered: the contents (route and
  // fingerprint) they carried, and the documents put to wait meanwhile.
  struct FailStreak {
    ErrorKind way = ErrorKind::kOther;
    std::set<std::string> contents;
    std::vector<std::pair<std::string, std::string>> waiting;  // route, path
  } streak_;
};

}  // namespace sz
