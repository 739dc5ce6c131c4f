// The sync worker: one run over the thirteen watched folders.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/errors.h"
#include "platform/platform.h"
#include "sync/folders.h"
#include "sync/run_config.h"
#include "sync/sync_memory.h"
#include "sync/sync_observer.h"
#include "sync/upload_pool.h"

namespace sz {

namespace platform {
class FileIdentityLock;
}

// Runs of one installation skipped this long in a row because another copy
// holds the register count as a problem.
inline constexpr std::chrono::seconds kLockWaitProblem{600};

// Local date and time for on-screen lines, in the user's locale (short date,
// long time); each call reads the clock.
std::string ScreenDate();
std::string ScreenTime();
// A given moment as short date and long time, "13/12/2026 03:50:12".
std::string ScreenDateTime(std::time_t moment);

// What a run did, for tests and benchmarks.
struct RunStats {
  size_t files_checked = 0;  // read, parsed and hashed
  size_t cache_hits = 0;     // taken from the fingerprint cache
  size_t uploads = 0;
  uint64_t register_statements = 0;
};

// One run over the configured folders. A thread of its own is the caller's
// business (SyncRunner gives it one).
class TProcessa {
 public:
  // `stop` asks the run to end early: it is checked between documents, and an
  // upload in flight is aborted. Once stopped, the run reports no more folders.
  // What the program start remembers between runs comes with the config
  // (RunConfig::memory); without it the run remembers nothing past itself.
  TProcessa(ISyncObserver& observer, RunConfig config, std::stop_token stop = {});
  ~TProcessa();

  // The run, on the calling thread: SyncStarted, the configured folders in
  // order, then the summary line (screen and log); returns. Does not call
  // SyncFinished.
  void Execute();

  // One configured folder with its messages and its error barrier. An empty
  // setting is a folder not configured: it is only counted.
  void ProcessaPasta(const std::string& folder, DocumentCategory category);
  // The recursive scan of `folder` and the per-file pipeline. Raises. False
  // when `folder` itself could not be listed (said, and counted as a folder
  // with an error); a subfolder that cannot be listed is said and counted the
  // same way, and the walk goes on around it.
  bool ListFilesFolder(const std::string& folder, DocumentCategory category);

  // True when any folder of the run ended through the error barrier, the
  // log folder or the settings file could not be used, or no folder or no
  // portal URL is configured.
  bool HadErrors() const { return had_errors_; }
  const RunStats& Stats() const { return stats_; }
  // What became of the run's documents; complete once Execute returned.
  const RunSummary& Summary() const { return summary_; }

 private:
  struct RunState;
  // A document on its way to the portal.
  struct InFlight {
    std::string path;
    DocumentCategory category;
    platform::FileIdentity identity;
    std::string hash;
  };
  void BeginRun();
  void ReportLocalProblems();
  bool TakeRunLock(platform::FileIdentityLock& lock);
  void SkipHeldRun(const std::string& file);
  static std::string LockWaitFile();
  bool ReportMissingSetup();
  void ReportUnconfigured();
  void ReportSummary();
  void ShowError(const std::string& text);
  void ReportInvalid(const std::string& path, bool from_cache, const std::string& error);
  void ReportUnreadable(const std::string& path, const platform::Status& status);
  void ReportUnreadableFolder(const std::string& folder, const platform::Status& status);
  void ReportRefusal(const std::string& path, DocumentCategory category, const std::string& hash,
                     const UploadResult& result);
  bool Scan(const std::string& root, const std::string& folder, DocumentCategory category);
  void ScanEntry(const std::string& root, const std::string& folder, const platform::DirEntry& entry,
                 DocumentCategory category);
  // The run over a folder's changed paths instead of its whole tree
  // (RunFolder::changed): see processa_changes.cc.
  bool ScanChanged(const std::string& root, const std::vector<std::string>& paths, DocumentCategory category);
  void HandleFile(const std::string& root, const std::string& path, const std::string& open_path,
                  platform::FileKind kind, DocumentCategory category);
  void DocumentFailed(const std::string& path, DocumentCategory category, const platform::FileIdentity& identity,
                      const std::string& error);
  void ExchangeFailed(const InFlight& doc, const Error& e);
  void Answered(const InFlight& doc, const UploadResult& result);
  void StartUpload(InFlight doc, std::string url, std::string content, std::string filename);
  void TakeAnswer(UploadDone done);
  void WaitForRoom(uint64_t size);
  void UploadFinished(UploadDone done);
  bool RecordOneAnswer();
  void RecordAnswers();
  void RecordDueAnswers();
  void WaitForSame(const std::string& hash, DocumentCategory category);
  void NoticeOnce(std::string_view classe, const std::string& message);
  void NoteProblem(ProblemKind kind, const std::string& subject, const std::string& detail);

  ISyncObserver& observer_;
  const RunConfig config_;
  std::stop_token stop_;
  std::shared_ptr<SyncMemory> memory_;
  bool had_errors_ = false;
  size_t unconfigured_ = 0;  // empty folder settings met in this run
  size_t unreadable_folders_ = 0;  // of summary_.failed_folders: there, but could not be listed
  RunStats stats_;
  RunSummary summary_;
  std::unique_ptr<RunState> run_;  // what one run keeps between files
  // The changed paths of the folder being run over, when the run looks at
  // those only.
  const std::vector<std::string>* changed_ = nullptr;
};

// True when the file loads as a well-formed (namespace-well-formed) XML
// document; a document declaring a DTD must also be valid against the parts
// of it held inline. Nothing is ever loaded from outside the file.
bool IsValidXML(const std::string& path);

// The same check, with the reason when the file does not pass: the parser's
// first error as "Linha L, coluna C: message", or why the file could not be
// read.
struct XmlCheck {
  bool valid = false;
  std::string error;
};
XmlCheck CheckXML(const std::string& path);
// The same check of a document already read; `path` only names it.
XmlCheck CheckXMLContent(const std::string& data, const std::string& path);

using Sha1Digest = platform::Sha1Digest;

// SHA-1 of bytes in memory. Throws Error (kOther) when the system's
// cryptography offers no SHA-1 or fails.
Sha1Digest DigestOf(std::string_view content);

// SHA-1 of the whole file. Throws Error (kNotFound or kIo) naming the file and
// the reason when it cannot be opened or read.
Sha1Digest GetFileDigest(const std::string& path);
// A digest as 40 upper-case hex digits.
std::string DigestHex(const Sha1Digest& digest);

// SHA-1 of the whole file as 40 upper-case hex digits. Throws Error (kNotFound
// or kIo) naming the file and the reason when it cannot be opened or read.
std::string GetFileHash(const std::string& path);

}  // namespace sz
