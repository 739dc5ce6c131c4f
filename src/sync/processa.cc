#include "sync/processa.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>

#include "config/errors.h"
#include "config/log.h"
#include "config/paths.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "platform/program.h"
#include "sync/confirmed_rows.h"
#include "sync/delivered_check.h"
#include "sync/delivery.h"
#include "sync/document_check.h"
#include "sync/fingerprint_cache.h"
#include "sync/folder_walk.h"
#include "sync/register.h"

namespace sz {

// The rooms of one run, wired: the walk hands each candidate here, the check
// passes what may go on to delivery, which asks the check to read what the
// cache vouched for. The register and the cache live as long as the run.
struct TProcessa::Rooms : DocumentSink {
  Rooms(const RunConfig& config, const FileSystem& files, RunReport& report, SyncMemory& memory, RunStats& stats,
        std::stop_token stop)
      : reg(config.database, {config.tuning.register_busy_timeout_ms, config.tuning.register_connect_timeout_ms,
                               config.tuning.register_stall_timeout_ms, ConfirmedRowsPath(),
                               config.tuning.register_clock}),
        delivered(reg),
        cache(config.surroundings.cache_path.empty() ? FingerprintCachePath() : config.surroundings.cache_path,
              config.tuning.timestamp_granularity_ns),
        check(files, cache, report, stats, config.max_document_bytes,
              config.surroundings.wall_clock_ns ? config.surroundings.wall_clock_ns : WallClockNs),
        delivery(config, reg, check, report, memory, stats, stop),
        walk(files, report, stop, config.tuning.on_walk_entry),
        report(report),
        memory(memory),
        stats(stats),
        stop(stop) {
    check.SetGate(&delivery);
  }

  void Take(Document doc) override {
    if (check.Check(doc) == CheckOutcome::kChecked && ToBeClaimed(doc)) delivery.Deliver(std::move(doc));
  }
  void Between() override { delivery.RecordDue(); }

  // A document the register confirmed lately goes no further; one this
  // agent has not seen confirmed waits to be asked about together with
  // others (DeliveredCheck), and comes back here, as the walk found it, with
  // the answer.
  bool ToBeClaimed(const Document& doc) {
    Document found{doc.root, doc.path, doc.open_path, doc.category, doc.kind};
    auto again = [this, found] {
      if (!stop.stop_requested()) Take(found);
    };
    switch (delivered.Before(doc.hash, doc.category, again)) {
      case DeliveredCheck::Verdict::kSent:
        report.AlreadySent();
        memory.RetrySucceeded(doc.route(), doc.path);
        return false;
      case DeliveredCheck::Verdict::kLater:
        if (doc.from_cache) --stats.cache_hits;  // counted when it comes back
        return false;
      case DeliveredCheck::Verdict::kClaim:
        break;
    }
    return true;
  }

  RunRegister reg;
  DeliveredCheck delivered;
  FingerprintCache cache;
  DocumentCheck check;
  Delivery delivery;
  FolderWalk walk;
  RunReport& report;
  SyncMemory& memory;
  RunStats& stats;
  std::stop_token stop;
};

TProcessa::TProcessa(ISyncObserver& observer, RunConfig config, std::stop_token stop)
    : observer_(observer),
      config_(std::move(config)),
      stop_(std::move(stop)),
      memory_(config_.memory ? config_.memory : std::make_shared<SyncMemory>()),
      log_(config_.surroundings.log),
      report_(observer, *memory_, log_ ? *log_ : ProgramLog()) {}
TProcessa::~TProcessa() = default;

const FileSystem& TProcessa::Files() const {
  return config_.surroundings.files ? *config_.surroundings.files : RealFileSystem();
}

void TProcessa::BeginRun() {
  run_ = std::make_unique<Rooms>(config_, Files(), report_, *memory_, stats_, stop_);
  report_.CacheProblem(run_->cache.problem(), !run_->cache.missing());
  report_.CacheProblem(run_->reg.ConfirmedProblem(), true);
  // Files of a tree not walked in this run keep what was learnt of them.
  if (LooksAtChangesOnly(config_)) run_->cache.KeepUnseen();
}

void TProcessa::EndRun() {
  // What was learnt before a stop is kept too.
  if (!run_->cache.Save()) report_.CacheProblem(run_->cache.problem(), true);
  if (!run_->reg.SaveConfirmed(report_.summary().folders_walked && !report_.had_errors())) {
    report_.CacheProblem(run_->reg.ConfirmedProblem(), true);
  }
  stats_.register_statements = run_->reg.Statements();
  if (run_->reg.Unprotected()) report_.UnprotectedRegister();
  run_.reset();
}

// Problems with the program's own files, shown before the folders: a log
// folder that cannot be made (the run goes on without log lines) and a
// settings file that exists but cannot be read (it reads as empty, so every
// folder would only be reported as not configured).
void TProcessa::ReportLocalProblems() {
  if (!log_) {
    try {
      TLog::GetInstance();
    } catch (const std::exception& e) {
      report_.LocalProblem(e.what());
    }
  }
  if (!config_.settings_problem.empty()) report_.SettingsProblem(config_.settings_problem);
}

// Without a watched folder or without the portal's URL nothing can be
// delivered, and no folder is walked. A settings file that could not be
// read was reported already.
bool TProcessa::CanDeliver() {
  if (!config_.settings_problem.empty()) return true;
  const bool no_folder = std::all_of(config_.folders.begin(), config_.folders.end(),
                                     [](const RunFolder& f) { return f.path.empty(); });
  const bool no_url = config_.base_url.empty();
  if (!no_folder && !no_url) return true;
  report_.NothingToDeliver(no_folder, no_url);
  return false;
}

void TProcessa::Execute() {
  report_.Begin();
  stats_ = {};
  memory_->BeginRun();
  observer_.SyncStarted();
  platform::FileIdentityLock run_lock;
  if (!TakeRunLock(run_lock)) {
    memory_->EndRun(false);
    return;
  }
  ReportLocalProblems();
  const bool can_deliver = CanDeliver();
  BeginRun();
  for (const RunFolder& folder : config_.folders) {
    if (!can_deliver || stop_.stop_requested()) break;
    changed_ = folder.changed ? &*folder.changed : nullptr;  // see ListFilesFolder
    ProcessaPasta(folder.path, folder.category);
  }
  changed_ = nullptr;
  report_.summary().folders_walked = !stop_.stop_requested();
  EndRun();
  report_.ReportUnconfigured();
  // A run that did not see every folder through does not know which faults
  // went away, so it forgets none. A folder that cannot be read is seen
  // through as far as it goes: what lies behind it is forgotten, and said
  // again once it can be read.
  memory_->EndRun(report_.SawEveryFolderThrough() && !stop_.stop_requested() && !LooksAtChangesOnly(config_));
  report_.Finish();
}

// Two copies of the program (two sessions of one user, two users of the
// program's group, two installations sharing one register through a link,
// the window and a cron job) never deliver from one SQLite register at once:
// a run holds an exclusive lock on the register's file itself for its whole
// length (RunLockFile says why the file itself). A server register holds
// each document itself while it is being delivered.
//
// A run that finds the lock held is skipped with one screen line; the next
// timer tries again. When this installation's runs have all been skipped
// for kLockWaitProblem (the first skip of the streak is kept in a file, so
// that `--once` from cron sees it too), the run says who holds the lock, as
// far as the system tells, and counts as a problem. A run that cannot take
// the lock at all (the register is missing, cannot be opened for writing or
// locked) fails closed: it delivers nothing, says so on screen and in the LOG
// once per program start, and counts as a problem every time.
bool TProcessa::TakeRunLock(platform::FileIdentityLock& lock) {
  const std::string file = RunLockFile(config_.database);
  if (file.empty()) return true;
  platform::Status status;
  switch (lock.TryAcquire(file, &status)) {
    case platform::FileIdentityLock::Result::kAcquired:
      platform::RemoveFile(LockWaitFile());
      return true;
    case platform::FileIdentityLock::Result::kHeldElsewhere:
      SkipHeldRun(file);
      return false;
    case platform::FileIdentityLock::Result::kUnavailable:
      break;
  }
  report_.RunLockUnavailable("Não foi possível travar o registro para esta rodada; nada foi enviado: " +
                             status.message());
  return false;
}

// The file beside the settings that keeps when this installation's runs
// began to find the register locked.
std::string TProcessa::LockWaitFile() const {
  if (!config_.surroundings.lock_wait_path.empty()) return config_.surroundings.lock_wait_path;
  const std::string ini = SettingsFilePath();
  return ini.substr(0, ini.size() - 4) + ".lockwait";
}

void TProcessa::SkipHeldRun(const std::string& file) {
  // "<first skip> <last skip>", seconds since the epoch. A streak whose last
  // skip is more than a day old is over (the copy that held the register may
  // belong to another installation, which never clears this file).
  constexpr std::time_t kStreakGap = 25 * 3600;
  const std::time_t now = std::time(nullptr);
  std::time_t since = now;
  std::string kept;
  if (platform::ReadRegularFile(LockWaitFile(), kept).ok()) {
    long long first = 0, last = 0;
    char extra = 0;
    if (std::sscanf(kept.c_str(), "%lld %lld %c", &first, &last, &extra) == 2 && first <= last && last <= now &&
        now - last <= kStreakGap) {
      since = static_cast<std::time_t>(first);
    }
  }
  platform::WriteFileAtomically(LockWaitFile(), std::to_string(since) + " " + std::to_string(now),
                                platform::NewFileAccess::kPrivate);
  std::string text = "Outra cópia do programa está enviando com este registro (" + file + ")";
  const bool is_problem = now - since >= kLockWaitProblem.count();
  if (is_problem) {
    std::string holder = platform::FileIdentityLock::Holder(file);
    if (holder.empty()) holder = "quem, o sistema não informa";
    text += " desde " + ScreenDateTime(since) + ", travado por " + holder;
  }
  report_.RunSkipped(text, is_problem);
}

// The folder error rule: whatever ends a folder (the portal out of reach, the
// register failing, a fault of the disk) is said and counted as a folder
// with an error, and the next folder goes on; a stop request only ends it.
void TProcessa::ProcessaPasta(const std::string& folder, DocumentCategory category) {
  if (folder.empty()) {
    report_.CountUnconfigured();
    return;
  }
  try {
    Folder(folder, category);
  } catch (const std::exception& e) {
    // The program is closing: an upload cut short is no fault of the
    // folder's; the document is offered again at the next start.
    if (stop_.stop_requested()) return report_.FolderStopped(e.what());
    const auto* error = dynamic_cast<const Error*>(&e);
    report_.FolderFailed(folder, error ? error->kind() : ErrorKind::kOther, e.what());
  }
}

void TProcessa::Folder(const std::string& folder, DocumentCategory category) {
  report_.FolderStarted(folder);
  // The system would take the path only up to a null byte: another folder.
  if (folder.find('\0') != std::string::npos) return report_.FolderNullByte(folder);
  platform::FileInfo info;
  const platform::Status s = Files().Info(folder, info);
  if (!s.ok() && !Gone(s)) {
    // There, but this user may not look (a folder on its path refuses him).
    report_.UnreadableFolder(folder, s);
  } else if (s.ok() && info.kind == platform::FileKind::kDirectory) {
    report_.FolderListing(folder);
    const bool listed = ListFilesFolder(folder, category);
    if (stop_.stop_requested()) return;  // the folder was not finished
    if (!listed) return;                 // said as a folder that cannot be read
    report_.FolderDone(folder);
  } else {
    report_.FolderMissing(folder);
  }
}

bool TProcessa::ListFilesFolder(const std::string& folder, DocumentCategory category) {
  if (!run_) BeginRun();
  // The folder ends when its walk is done or a failure ends it, and only
  // once the uploads it started have finished and those accepted are
  // recorded.
  bool listed = true;
  std::exception_ptr end;
  run_->delivered.Drop();
  try {
    listed = changed_ ? run_->walk.WalkChanged(folder, *changed_, category, *run_)
                      : run_->walk.Walk(folder, category, *run_);
    if (!stop_.stop_requested()) run_->delivered.Flush();
  } catch (...) {
    end = std::current_exception();
  }
  run_->delivery.EndFolder(end);
  return listed;
}

}  // namespace sz
