#include "sync/portal_pause.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "config/errors.h"
#include "config/log.h"
#include "config/paths.h"
#include "platform/files.h"
#include "platform/program.h"
#include "sync/processa.h"
#include "sync/sync_memory.h"
#include "sync/sync_observer.h"
#include "sync/upload_pool.h"

namespace sz {

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

milliseconds Capped(milliseconds wait) {
  return std::clamp<milliseconds>(wait, milliseconds(0), std::chrono::duration_cast<milliseconds>(kLongestPause));
}

// The summary shows the latest time uploads are paused until, rounded up to
// the second.
void CountHeld(RunSummary& summary, system_clock::time_point until) {
  ++summary.held_for_pause;
  std::time_t shown = system_clock::to_time_t(until);
  if (system_clock::from_time_t(shown) < until) ++shown;
  summary.uploads_paused_until = std::max(summary.uploads_paused_until, shown);
}

// The pause is kept beside the settings too, so that a program started
// again (`--once` from a scheduler) does not send before the time either:
// "<until, seconds since the epoch> <SHA-1 of the portal's URL>" (the URL
// may hold credentials, so not the URL itself).
std::string PauseFile() {
  const std::string ini = SettingsFilePath();
  return ini.substr(0, ini.size() - 4) + ".pause";
}

std::string PortalDigest(const std::string& portal) {
  try {
    return DigestHex(DigestOf(portal));
  } catch (const std::exception&) {
    return "";
  }
}

// Best effort: a pause that cannot be kept on disk still holds for this
// program start.
void KeepPause(const std::string& portal, system_clock::time_point until) {
  const long long secs = std::chrono::ceil<std::chrono::seconds>(until.time_since_epoch()).count();
  platform::WriteFileAtomically(PauseFile(), std::to_string(secs) + " " + PortalDigest(portal),
                                platform::NewFileAccess::kPrivate);
}

// The program start's first look at the pause: the one kept on disk, if it
// is this portal's; a run with none notes the epoch, a pause long over.
void LoadKeptPause(SyncMemory& memory, const std::string& portal) {
  system_clock::time_point until{};
  std::string kept;
  long long secs = 0;
  char digest[41] = {};
  if (platform::ReadRegularFile(PauseFile(), kept).ok() && std::sscanf(kept.c_str(), "%lld %40s", &secs, digest) == 2 &&
      digest == PortalDigest(portal)) {
    const auto read = system_clock::time_point(std::chrono::seconds(secs));
    // Never longer than a portal may ask from now (a clock set back).
    until = std::min(read, system_clock::now() + kLongestPause);
  }
  memory.PauseUploads(portal, until);
}

}  // namespace

std::string ClockTime(std::time_t moment) {
  const std::tm local = platform::LocalTime(moment);
  char buf[16];
  const size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return std::string(buf, n);
}

bool AsksToSlowDown(long http_status, bool has_retry_after) {
  return http_status == 429 || (http_status == 503 && has_retry_after);
}

milliseconds PauseAsked(std::string_view retry_after, system_clock::time_point now, milliseconds default_pause) {
  const std::string value(retry_after);
  if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More digits than a pause of any use: the longest.
    if (value.size() > 9) return Capped(milliseconds::max());
    return Capped(std::chrono::seconds(std::stoll(value)));
  }
  if (!value.empty()) {
    const std::time_t date = curl_getdate(value.c_str(), nullptr);
    if (date != -1) return Capped(std::chrono::ceil<milliseconds>(system_clock::from_time_t(date) - now));
  }
  return Capped(default_pause);
}

bool HoldForPause(SyncMemory& memory, const std::string& portal, RunSummary& summary) {
  if (!memory.UploadsPausedUntil(portal)) LoadKeptPause(memory, portal);
  const auto until = memory.UploadsPausedUntil(portal);
  if (!until || *until <= system_clock::now()) return false;
  CountHeld(summary, *until);
  return true;
}

bool HeldByPortal(SyncMemory& memory, const std::string& portal, const UploadDone& done, RunSummary& summary) {
  if (!done.held_until) return false;
  const auto kept = memory.UploadsPausedUntil(portal);
  const bool news = !kept || *kept <= system_clock::now();  // said once per pause
  if (!kept || *kept < *done.held_until) {
    memory.PauseUploads(portal, *done.held_until);
    KeepPause(portal, *done.held_until);
  }
  if (news) {
    try {
      TLog::GetInstance().INFO("TProcessa.Execute", "PORTAL PEDIU PARA AGUARDAR (HTTP " +
                                                        std::to_string(done.result.http_status) +
                                                        "): ENVIOS PAUSADOS ATÉ " + ClockTime(system_clock::to_time_t(*done.held_until)) +
                                                        ".");
    } catch (...) {
    }
  }
  CountHeld(summary, *done.held_until);
  return true;
}

bool ResumingAfterPause(SyncMemory& memory, const std::string& portal) {
  const auto until = memory.UploadsPausedUntil(portal);
  if (!until || *until == system_clock::time_point{}) return false;
  memory.PauseUploads(portal, system_clock::time_point{});
  platform::RemoveFile(PauseFile());
  return true;
}

}  // namespace sz
