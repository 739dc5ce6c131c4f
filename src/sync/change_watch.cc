#include "sync/change_watch.h"

#include <algorithm>
#include <utility>

#include "config/log.h"
#include "sync/folders.h"

namespace sz {

namespace {

constexpr std::string_view kClasse = "TProcessa.ObservarPastas";

void LogLine(const std::string& message) {
  try {
    TLog::GetInstance().INFO(kClasse, message);
  } catch (...) {
    // The run reports a log folder that cannot be used.
  }
}

// `inner` lies in `outer` or is the same folder (canonical paths).
bool Within(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  const std::string prefix = outer.ends_with('/') ? outer : outer + "/";
  return inner.starts_with(prefix);
}

bool SameFolder(const platform::FileIdentity& a, const platform::FileIdentity& b) {
  return a.dev == b.dev && a.ino == b.ino;
}

// Configured folders (by path) that lie in another configured folder, or
// hold one: one tree's notifications cannot serve both.
std::unordered_set<std::string> NestedFolders(const RunConfig& config) {
  std::vector<std::pair<std::string, std::string>> real;
  for (const RunFolder& folder : config.folders) {
    if (folder.path.empty()) continue;
    std::string canonical = platform::CanonicalPath(folder.path);
    if (!canonical.empty()) real.emplace_back(folder.path, std::move(canonical));
  }
  std::unordered_set<std::string> nested;
  for (const auto& [path_a, real_a] : real) {
    for (const auto& [path_b, real_b] : real) {
      if (path_a != path_b && (Within(real_a, real_b) || Within(real_b, real_a))) nested.insert(path_a);
    }
  }
  return nested;
}

}  // namespace

ChangeWatcher::ChangeWatcher(Options options, std::function<void()> on_changes)
    : options_(options), on_changes_(std::move(on_changes)), thread_([this](std::stop_token stop) { Loop(stop); }) {}

ChangeWatcher::~ChangeWatcher() {
  thread_.request_stop();
  watch_.Wake();
  turn_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ChangeWatcher::Loop(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // When the changes seen are announced, while some are pending.
  bool pending = false;
  Clock::time_point quiet_at{};
  while (!stop.stop_requested()) {
    std::vector<platform::WatchEvent> events;
    {
      std::unique_lock lock(mutex_);
      // A starter waiting for the lock goes first.
      turn_.wait(lock, stop, [this] { return callers_ == 0; });
      if (stop.stop_requested()) return;
      int timeout = -1;
      if (pending) {
        timeout = static_cast<int>(
            std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(quiet_at - Clock::now()).count()));
      }
      const platform::Status s = watch_.Wait(timeout, events);
      // The system cannot be waited on: every folder is walked at each run.
      if (!s.ok()) {
        failed_ = "observação falhou (" + s.message() + ")";
        for (auto& [path, folder] : folders_) WalkEveryRun(folder, failed_);
        return;
      }
      if (Take(events)) {
        pending = true;
        quiet_at = Clock::now() + options_.debounce;
      }
    }
    if (pending && Clock::now() >= quiet_at) {
      pending = false;
      on_changes_();
    }
  }
}

// Notes what came; true when a run has something to look at.
bool ChangeWatcher::Take(const std::vector<platform::WatchEvent>& events) {
  bool news = false;
  for (const platform::WatchEvent& event : events) {
    auto id = by_id_.find(event.root);
    if (id == by_id_.end()) continue;
    Folder& folder = folders_.at(id->second);
    news = true;
    switch (event.kind) {
      case platform::WatchEvent::Kind::kChanged:
        if (folder.full_walk || !folder.seen.insert(event.path).second) break;
        folder.changed.push_back(event.path);
        if (folder.changed.size() > options_.most_paths) folder.full_walk = true;
        break;
      case platform::WatchEvent::Kind::kLost:
        folder.full_walk = true;
        break;
      case platform::WatchEvent::Kind::kBroken:
        // Watched again (and walked whole) at the next run; out of watches
        // it is walked at every run.
        by_id_.erase(id);
        folder.watched = false;
        folder.full_walk = true;
        if (event.reason.code == std::errc::no_space_on_device) {
          WalkEveryRun(folder, "limite de observações do sistema atingido (fs.inotify.max_user_watches)");
        }
        break;
    }
    if (folder.full_walk) {
      folder.changed.clear();
      folder.seen.clear();
    }
  }
  return news;
}

void ChangeWatcher::WalkEveryRun(Folder& folder, std::string why) {
  if (!folder.walked_why.empty()) return;
  Unwatch(folder);
  folder.walked_why = std::move(why);
  LogLine("PASTA: " + folder.path + " - PERCORRIDA INTEIRA A CADA RODADA: " + folder.walked_why + ".");
}

void ChangeWatcher::Unwatch(Folder& folder) {
  if (folder.watched) {
    watch_.Remove(folder.id);
    by_id_.erase(folder.id);
  }
  folder.watched = false;
  folder.full_walk = true;
  folder.changed.clear();
  folder.seen.clear();
}

// Sets up, checks or gives up the folder's watch before a run.
void ChangeWatcher::KeepWatched(Folder& folder, bool nested) {
  if (!folder.walked_why.empty()) return;
  if (!failed_.empty()) return WalkEveryRun(folder, failed_);
  if (nested) return WalkEveryRun(folder, "pasta dentro de outra pasta configurada, ou que contém uma");
  platform::FileInfo info;
  const platform::Status there = platform::GetFileInfo(folder.path, info);
  if (folder.watched) {
    // Replaced under the same name (the folder above it renamed, another
    // volume mounted there): the watch follows the old folder.
    if (there.ok() && SameFolder(info.identity, folder.identity)) return;
    Unwatch(folder);
  }
  // Missing for now: the run says so, and the watch is tried again at the next.
  if (!there.ok() || info.kind != platform::FileKind::kDirectory) return;
  if (std::string why = platform::UntrustedWatchReason(folder.path); !why.empty()) {
    return WalkEveryRun(folder, why);
  }
  size_t id = 0;
  const platform::Status s = watch_.Add(folder.path, id);
  if (s.code == std::errc::no_space_on_device) {
    return WalkEveryRun(folder, "limite de observações do sistema atingido (fs.inotify.max_user_watches)");
  }
  if (s.not_found()) return;
  if (!s.ok()) return WalkEveryRun(folder, "não pode ser observada (" + s.message() + ")");
  folder.watched = true;
  folder.id = id;
  folder.identity = info.identity;
  folder.full_walk = true;  // what changed before the watch was set
  by_id_[id] = folder.path;
  LogLine("PASTA: " + folder.path + " - OBSERVADA: cada rodada olha só o que mudou.");
}

// The run's paths for the folder: its changes since the last run and its
// documents to offer again (waiting for another try, or refused).
std::vector<std::string> ChangeWatcher::HandOver(Folder& folder, const RunConfig& config, DocumentCategory category) {
  std::vector<std::string> paths = std::move(folder.changed);
  folder.changed.clear();
  folder.seen.clear();
  if (config.memory) {
    const std::string route(UploadRoutes.at(static_cast<size_t>(category)));
    for (std::string& path : config.memory->PathsToOfferAgain(route)) paths.push_back(std::move(path));
  }
  return paths;
}

std::unique_lock<std::mutex> ChangeWatcher::Turn() {
  ++callers_;
  watch_.Wake();
  std::unique_lock lock(mutex_);
  --callers_;
  return lock;
}

void ChangeWatcher::PrepareRun(RunConfig& config) {
  std::unique_lock lock = Turn();
  // What the system holds already counts for this run.
  std::vector<platform::WatchEvent> events;
  if (watch_.Wait(0, events).ok()) Take(events);
  const auto now = std::chrono::steady_clock::now();
  const bool due = first_run_ || now - last_full_walk_ >= options_.full_walk_every;
  if (due) last_full_walk_ = now;
  first_run_ = false;
  const std::unordered_set<std::string> nested = NestedFolders(config);
  // A folder configured for two kinds of document is given the same paths.
  std::map<std::string, std::vector<std::string>> given;
  for (RunFolder& run_folder : config.folders) {
    if (run_folder.path.empty()) continue;
    Folder& folder = folders_[run_folder.path];
    folder.path = run_folder.path;
    if (!folder.in_run) {
      KeepWatched(folder, nested.count(folder.path) > 0);
      if (due) folder.full_walk = true;
      folder.in_run = true;
      folder.handed_full = !folder.watched || folder.full_walk;
      folder.full_walk = false;
      folder.handed = folder.handed_full ? std::vector<std::string>{} : HandOver(folder, config, run_folder.category);
      folder.changed.clear();
      folder.seen.clear();
      given[folder.path] = folder.handed;
    } else if (!folder.handed_full) {
      for (std::string& path : HandOver(folder, config, run_folder.category)) given[folder.path].push_back(path);
    }
    if (!folder.handed_full) run_folder.changed = given[folder.path];
  }
  for (RunFolder& run_folder : config.folders) {
    if (run_folder.changed) run_folder.changed = given[run_folder.path];
  }
  // Folders no longer configured are no longer watched.
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (it->second.in_run) {
      ++it;
      continue;
    }
    Unwatch(it->second);
    it = folders_.erase(it);
  }
  lock.unlock();
  turn_.notify_all();
}

void ChangeWatcher::RunEnded(const RunSummary& summary) {
  std::unique_lock lock = Turn();
  // Faults that touch every folder, or whose document is not named.
  bool all = !summary.folders_walked || summary.local_problem || summary.unreadable > 0 ||
             summary.left_to_other_agent > 0;
  for (const RunProblem& p : summary.problems) {
    if (p.kind == ProblemKind::kPortalUnreachable || p.kind == ProblemKind::kRegister || p.kind == ProblemKind::kLocal) {
      all = true;
    }
  }
  for (auto& [path, folder] : folders_) {
    if (!folder.in_run) continue;
    folder.in_run = false;
    bool again = all;
    for (const RunProblem& p : summary.problems) {
      if (p.kind == ProblemKind::kFolder && Within(p.subject, path)) again = true;
    }
    if (again && folder.handed_full) folder.full_walk = true;
    if (again && !folder.handed_full) {
      for (std::string& p : folder.handed) {
        if (folder.seen.insert(p).second) folder.changed.push_back(std::move(p));
      }
    }
    folder.handed.clear();
  }
  lock.unlock();
  turn_.notify_all();
}

}  // namespace sz
