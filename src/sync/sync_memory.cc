/*
 * Remembers across runs which problems were already reported, which documents wait to be retried,
 * and which portals asked for a pause. Each table entry stores the number of the run that last met
 * it. BeginRun advances that number, and the Note, Known and First calls stamp entries with it.
 * EndRun, after a complete walk, drops whatever was not stamped. Retries back off by run count and
 * by elapsed time, and pauses are kept per portal until replaced.
 */
#include "sync/sync_memory.h"

#include <algorithm>

#include "sync/portal_pause.h"
#include "sync/sync_observer.h"

namespace sz {

// Zero counts after the folder count are left out: sent 3, refused 0, too_large 2 gives "... ·
// Pastas com erro: 0 · Maiores que o limite: 2".
std::string RunSummary::Text() const {
  return "Enviados: " + std::to_string(sent) + " · Recusados: " + std::to_string(refused) +
         " · XML inválido: " + std::to_string(invalid_xml) + " · Já enviados: " + std::to_string(already_sent) +
         " · Pastas com erro: " + std::to_string(failed_folders) +
         (left_to_other_agent ? " · Em envio por outra máquina: " + std::to_string(left_to_other_agent) : "") +
         (failed_documents ? " · Documentos com erro: " + std::to_string(failed_documents) : std::string()) +
         (unreadable ? " · Ilegíveis: " + std::to_string(unreadable) : std::string()) +
         (too_large ? " · Maiores que o limite: " + std::to_string(too_large) : std::string()) +
         (waiting_retry ? " · Aguardando nova tentativa: " + std::to_string(waiting_retry) : std::string()) +
         (held_for_pause ? " · Aguardando o portal: " + std::to_string(held_for_pause) : std::string()) +
         (uploads_paused_until ? " · Envios pausados até " + ClockTime(uploads_paused_until) : std::string());
}

void SyncMemory::BeginRun() {
  ++run_;
  // exchange reads and clears the request in one step, so a ForgetReported made during this run is
  // taken at the next BeginRun; retries and pauses are kept.
  if (forget_reported_.exchange(false)) {
    refusals_.clear();
    xml_errors_.clear();
    notices_.clear();
    unconfigured_noticed_ = false;
  }
}

void SyncMemory::EndRun(bool every_folder_completed) {
  // A stopped or skipped run met only part of the files, so sweeping then would forget faults
  // still present; pauses are never swept.
  if (!every_folder_completed) return;
  Sweep(refusals_, run_);
  Sweep(xml_errors_, run_);
  Sweep(notices_, run_);
  Sweep(retries_, run_);
}

template <typename T>
void SyncMemory::Sweep(T& table, uint64_t run) {
  for (auto it = table.begin(); it != table.end();) {
    // An entry stays only when stamped with this run's number.
    it = it->second.last_run == run ? std::next(it) : table.erase(it);
  }
}

bool SyncMemory::Note(Table& table, const std::string& key, const std::string& what) {
  auto [it, inserted] = table.try_emplace(key);
  it->second.last_run = run_;
  // The stamp is renewed even when nothing is news, so Sweep keeps the entry: a repeated refusal
  // with the same text returns false, a changed text true.
  if (!inserted && it->second.what == what) return false;
  it->second.what = what;
  return true;
}

// A path may hold any byte but NUL, so NUL separates the route from it.
bool SyncMemory::NewRefusal(const std::string& route, const std::string& path, const std::string& what) {
  return Note(refusals_, route + '\0' + path, what);
}

bool SyncMemory::NewXmlError(const std::string& path, const std::string& error) {
  return Note(xml_errors_, path, error);
}

bool SyncMemory::KnownXmlError(const std::string& path) {
  auto it = xml_errors_.find(path);
  if (it == xml_errors_.end()) return false;
  it->second.last_run = run_;
  return true;
}

void SyncMemory::Accepted(const std::string& route, const std::string& path) {
  if (!refusals_.empty()) refusals_.erase(route + '\0' + path);
}

void SyncMemory::Loadable(const std::string& path) {
  if (!xml_errors_.empty()) xml_errors_.erase(path);
}

bool SyncMemory::FirstNotice(const std::string& notice) {
  auto [it, inserted] = notices_.try_emplace(notice);
  it->second.last_run = run_;
  return inserted;
}

bool SyncMemory::RetryDue(const std::string& route, const std::string& path,
                           const platform::FileIdentity& identity, std::chrono::milliseconds cap) {
  auto it = retries_.find(route + '\0' + path);
  if (it == retries_.end()) return true;
  Retry& r = it->second;
  r.last_run = run_;
  if (r.identity != identity) {
    retries_.erase(it);
    return true;
  }
  // Waits 1, 2, 4... runs for failures 1, 2, 3...; with failures 3 and failed_run 10, it is due
  // from run 14; the shift stops at 30.
  const uint64_t wait_runs = uint64_t{1} << std::min<uint32_t>(r.failures - 1, 30);
  if (run_ - r.failed_run >= wait_runs) return true;
  return std::chrono::steady_clock::now() - r.failed_at >= cap;
}

void SyncMemory::RetryFailed(const std::string& route, const std::string& path,
                              const platform::FileIdentity& identity) {
  Retry& r = retries_[route + '\0' + path];
  if (r.identity != identity) r.failures = 0;
  r.identity = identity;
  ++r.failures;
  r.failed_run = run_;
  r.failed_at = std::chrono::steady_clock::now();
  r.last_run = run_;
}

void SyncMemory::RetrySucceeded(const std::string& route, const std::string& path) {
  if (!retries_.empty()) retries_.erase(route + '\0' + path);
}

void SyncMemory::PauseUploads(const std::string& portal, std::chrono::system_clock::time_point until) {
  pauses_[portal] = until;
}

std::optional<std::chrono::system_clock::time_point> SyncMemory::UploadsPausedUntil(
    const std::string& portal) const {
  auto it = pauses_.find(portal);
  if (it == pauses_.end()) return std::nullopt;
  return it->second;
}

bool SyncMemory::FirstUnconfiguredNotice() {
  if (unconfigured_noticed_) return false;
  unconfigured_noticed_ = true;
  return true;
}

std::vector<std::string> SyncMemory::PathsToOfferAgain(const std::string& route) const {
  std::vector<std::string> paths;
  const std::string prefix = route + '\0';
  for (const auto& [key, retry] : retries_) {
    // The NUL after the route keeps route "a" from matching keys of route "ab"; a path in both
    // tables is listed twice.
    if (key.starts_with(prefix)) paths.push_back(key.substr(prefix.size()));
  }
  for (const auto& [key, refusal] : refusals_) {
    if (key.starts_with(prefix)) paths.push_back(key.substr(prefix.size()));
  }
  return paths;
}

}  // namespace sz
