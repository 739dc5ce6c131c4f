// The sync worker: one run over the thirteen watched folders.
#pragma once

#include <memory>
#include <string>

#include "sync/folders.h"
#include "sync/sync_observer.h"

namespace sz {

class TSettingsFile;

// Local date and time for on-screen lines, in the user's locale (short date,
// long time); each call reads the clock.
std::string ScreenDate();
std::string ScreenTime();

class TProcessa {
 public:
  explicit TProcessa(ISyncObserver& observer);
  ~TProcessa();

  // Starts a run on a new detached thread; the thread owns the worker and
  // frees it after calling observer.SyncFinished. The observer must outlive
  // the run.
  static void Start(ISyncObserver& observer);

  // The run, on the calling thread: SyncStarted, the thirteen folders of the
  // settings file in order, then returns. Does not call SyncFinished.
  void Execute();

  // One configured folder with its messages and its error barrier.
  void ProcessaPasta(const std::string& folder, DocumentCategory category);
  // The recursive scan of `folder` and the per-file pipeline. Raises.
  void ListFilesFolder(const std::string& folder, DocumentCategory category);

  // True when any folder of the run ended through the error barrier.
  bool HadErrors() const { return had_errors_; }

 private:
  struct RunState;
  void BeginRun(const TSettingsFile& settings);
  void Scan(const std::string& root, const std::string& folder, DocumentCategory category);
  void HandleFile(const std::string& root, const std::string& path, DocumentCategory category);

  ISyncObserver& observer_;
  bool had_errors_ = false;
  std::unique_ptr<RunState> run_;  // what one run keeps between files
};

// True when the file loads as a well-formed (namespace-well-formed) XML
// document; a document declaring a DTD must also be valid against the parts
// of it held inline. Nothing is ever loaded from outside the file.
bool IsValidXML(const std::string& path);

// SHA-1 of the whole file as 40 upper-case hex digits. Throws IoError naming
// the file and the reason when it cannot be opened or read.
std::string GetFileHash(const std::string& path);

}  // namespace sz
