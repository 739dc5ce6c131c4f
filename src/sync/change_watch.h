// What the long-lived program learns from the system about its folders
// between runs: which paths changed, so that a change starts a run at once
// and a run looks at those paths instead of walking every tree.
//
// A folder is walked whole at the first run, after events were lost or its
// watch broke (the folder deleted, renamed, replaced or unmounted), at least
// once per `full_walk_every`, and after a run that could not see its paths
// through (the portal or the register out of reach, a stop, a document that
// could not be read or was left to another machine, the folder's own error):
// the paths it was given are then kept for the next run. Folders whose
// notifications cannot be trusted (a network file system), that could not be
// watched, nested in another configured folder, or met when the system's
// watches ran out, are walked at every run; the log says so once per
// program start for each.
//
// PrepareRun and RunEnded come from the starter's thread; changes are
// gathered on a thread of the watcher's own, which calls `on_changes` (with
// no lock held) once changes came and `debounce` passed without more.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/folder_watch.h"
#include "sync/run_config.h"
#include "sync/sync_observer.h"

namespace sz {

class ChangeWatcher {
 public:
  struct Options {
    std::chrono::milliseconds debounce{400};
    std::chrono::milliseconds full_walk_every = WatchSettings{}.full_walk_every;
    // More changed paths than this in one folder between runs: the folder
    // is walked whole instead.
    size_t most_paths = 20000;
  };
  ChangeWatcher(Options options, std::function<void()> on_changes);
  // Ends the watcher's thread.
  ~ChangeWatcher();
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  // Before a run: watches the configured folders not watched yet and
  // decides for each whether the run walks it whole or looks at its changed
  // paths and those of its documents due for another try (sets
  // RunFolder::changed). Those paths are now the run's.
  void PrepareRun(RunConfig& config);
  // After that run ended: what it could not see through is kept for the
  // next one.
  void RunEnded(const RunSummary& summary);

 private:
  struct Folder {
    std::string path;
    bool watched = false;
    size_t id = 0;
    platform::FileIdentity identity;  // of the folder when its watch was set
    std::string walked_why;           // walked at every run of this start, and why
    bool full_walk = true;
    std::vector<std::string> changed;
    std::unordered_set<std::string> seen;
    bool in_run = false;
    bool handed_full = false;
    std::vector<std::string> handed;
  };
  // The lock, taken ahead of the watcher's thread.
  std::unique_lock<std::mutex> Turn();
  void Loop(std::stop_token stop);
  bool Take(const std::vector<platform::WatchEvent>& events);
  void KeepWatched(Folder& folder, bool nested);
  void Unwatch(Folder& folder);
  void WalkEveryRun(Folder& folder, std::string why);
  std::vector<std::string> HandOver(Folder& folder, const RunConfig& config, DocumentCategory category);

  const Options options_;
  const std::function<void()> on_changes_;
  std::mutex mutex_;
  std::condition_variable_any turn_;
  std::atomic<int> callers_ = 0;  // starters waiting for the lock
  platform::FolderWatch watch_;
  std::map<std::string, Folder> folders_;  // by path as configured
  std::map<size_t, std::string> by_id_;
  std::chrono::steady_clock::time_point last_full_walk_{};
  bool first_run_ = true;
  std::string failed_;  // why the system could not be waited on, once it failed
  std::jthread thread_;  // last: ends before the members it uses
};

}  // namespace sz
