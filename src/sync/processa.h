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
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "sync/file_hash.h"
#include "sync/folders.h"
#include "sync/file_system.h"
#include "sync/run_config.h"
#include "sync/run_report.h"
#include "sync/sync_memory.h"
#include "sync/sync_observer.h"
#include "sync/xml_check.h"

namespace sz {

namespace platform {
class FileIdentityLock;
}

// One run over the configured folders. A thread of its own is the caller's
// business (SyncRunner gives it one).
//
// The run is a pipeline: the folder walk (FolderWalk) hands each candidate
// document to the document check (DocumentCheck), which hands each checked
// one to delivery (Delivery); the run report (RunReport) writes every line.
// This class keeps the run lock, the folder order and the folder error rule,
// and wires the rooms together.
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
  // The walk of `folder` through the pipeline. Raises what ends the folder,
  // once its uploads have finished. False when `folder` itself could not be
  // listed (said, and counted as a folder with an error); a subfolder that
  // cannot be listed is said and counted the same way, and the walk goes on
  // around it.
  bool ListFilesFolder(const std::string& folder, DocumentCategory category);

  // True when any folder of the run ended through the error barrier, the
  // log folder or the settings file could not be used, or no folder or no
  // portal URL is configured.
  bool HadErrors() const { return report_.had_errors(); }
  const RunStats& Stats() const { return stats_; }
  // What became of the run's documents; complete once Execute returned.
  const RunSummary& Summary() const { return report_.summary(); }

 private:
  struct Rooms;
  void BeginRun();
  void EndRun();
  void ReportLocalProblems();
  bool CanDeliver();
  bool TakeRunLock(platform::FileIdentityLock& lock);
  void SkipHeldRun(const std::string& file);
  std::string LockWaitFile() const;
  void Folder(const std::string& folder, DocumentCategory category);
  const FileSystem& Files() const;

  ISyncObserver& observer_;
  const RunConfig config_;
  std::stop_token stop_;
  std::shared_ptr<SyncMemory> memory_;
  std::shared_ptr<RunLog> log_;
  RunReport report_;
  RunStats stats_;
  std::unique_ptr<Rooms> run_;  // the rooms of the run under way
  // The changed paths of the folder being run over, when the run looks at
  // those only (RunFolder::changed).
  const std::vector<std::string>* changed_ = nullptr;
};

}  // namespace sz
