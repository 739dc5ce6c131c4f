// The run report: every line a run writes, on screen and in the LOG, and the
// counts of its summary. The other rooms of a run say what happened (a
// document found invalid, a folder that cannot be read, a refusal); this room
// alone knows the words, the screen line's date and time prefix, and what is
// said once per program start (through SyncMemory).
//
// One report serves one run on the worker's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "config/errors.h"
#include "platform/program.h"
#include "platform/status.h"
#include "sync/folders.h"
#include "sync/run_problem.h"
#include "sync/sync_memory.h"
#include "sync/sync_observer.h"
#include "sync/upload.h"

namespace sz {

// Local date and time for on-screen lines, in the user's locale (short date,
// long time); each call reads the clock.
std::string ScreenDate();
std::string ScreenTime();
// A given moment as short date and long time, "13/12/2026 03:50:12".
std::string ScreenDateTime(std::time_t moment);

// Runs of one installation skipped this long in a row because another copy
// holds the register count as a problem.
inline constexpr std::chrono::seconds kLockWaitProblem{600};

// What a run did, for tests and benchmarks.
struct RunStats {
  size_t files_checked = 0;  // read, parsed and hashed
  size_t cache_hits = 0;     // taken from the fingerprint cache
  size_t uploads = 0;
  uint64_t register_statements = 0;
};

// Where a run's LOG lines go. The program's writes to TLog, losing a line
// when the log cannot be written (that must not stop a delivery).
class RunLog {
 public:
  virtual ~RunLog() = default;
  virtual void Info(std::string_view classe, const std::string& message) = 0;
  virtual void Erro(std::string_view classe, const std::string& message) = 0;
};
// The program's log (TLog). Lives for the whole program.
RunLog& ProgramLog();

class RunReport {
 public:
  RunReport(ISyncObserver& observer, SyncMemory& memory, RunLog& log);

  // A new run: counts start at zero.
  void Begin();
  const RunSummary& summary() const { return summary_; }
  RunSummary& summary() { return summary_; }
  // A folder or the program's set-up failed (the run is not clean).
  bool had_errors() const { return had_errors_; }

  // ---- the run as a whole
  void LocalProblem(const std::string& text);
  void SettingsProblem(const std::string& text);
  void NothingToDeliver(bool no_folder, bool no_url);
  void RunLockUnavailable(const std::string& text);
  // Another copy holds the register: `text` says so; after kLockWaitProblem
  // of skipped runs it is a problem.
  void RunSkipped(const std::string& text, bool is_problem);
  void CountUnconfigured() { ++unconfigured_; }  // one more folder left empty in the settings
  // Said once per program start, when there were any.
  void ReportUnconfigured();
  void CacheProblem(const std::string& problem, bool is_error);
  void UnprotectedRegister();
  // The summary line; the report is then done.
  void Finish();
  // Every configured folder was seen through (nothing but unreadable
  // folders failed): what was not met again may be forgotten.
  bool SawEveryFolderThrough() const;

  // ---- one configured folder
  void FolderStarted(const std::string& folder);
  void FolderListing(const std::string& folder);
  void FolderDone(const std::string& folder);
  void FolderNullByte(const std::string& folder);
  void FolderMissing(const std::string& folder);
  void FolderStopped(const std::string& what);
  // The error barrier: `kind` decides which problem it is.
  void FolderFailed(const std::string& folder, ErrorKind kind, const std::string& what);
  void UnreadableFolder(const std::string& folder, const platform::Status& status);

  // ---- entries of the walk
  void LinkOutside(const std::string& path, const std::string& real, const std::string& root);
  void OtherCaseExtension(const std::string& path, const std::string& ext);
  void EntryPathTooLong(const std::string& path);

  // ---- one document
  void Invalid(const std::string& path, const std::string& error);
  // A document the cache knows as invalid: said only when its error was not
  // said yet (then `reason` is asked for it).
  template <typename Reason>
  void KnownInvalid(const std::string& path, Reason reason) {
    ++summary_.invalid_xml;
    if (memory_.KnownXmlError(path)) return;
    SayInvalid(path, reason());
  }
  void Unreadable(const std::string& path, const platform::Status& status);
  void ListedButUnopenable(const std::string& path, const std::string& why);
  void InUse(const std::string& path);
  void TooLarge(const std::string& path, uint64_t size, uint64_t limit);
  void WaitingRetry() { ++summary_.waiting_retry; }
  void AlreadySent() { ++summary_.already_sent; }
  void LeftToOtherAgent() { ++summary_.left_to_other_agent; }
  void Loadable(const std::string& path) { memory_.Loadable(path); }
  void Sent(const std::string& route, const std::string& path);
  void Refused(const std::string& path, const std::string& route, const std::string& hash,
               const UploadResult& result);
  // One document's own exchange failed: named, and the folder goes on.
  void DocumentFailed(const std::string& path, const std::string& error);

 private:
  void Screen(const std::string& text);
  void ShowError(const std::string& text);
  void NoticeOnce(std::string_view classe, const std::string& message);
  void NoteProblem(ProblemKind kind, const std::string& subject, const std::string& detail);
  void SayInvalid(const std::string& path, const std::string& reason);

  ISyncObserver& observer_;
  SyncMemory& memory_;
  RunLog& log_;
  RunSummary summary_;
  bool had_errors_ = false;
  size_t unconfigured_ = 0;        // empty folder settings met in this run
  size_t unreadable_folders_ = 0;  // of summary_.failed_folders: there, but could not be listed
};

}  // namespace sz
