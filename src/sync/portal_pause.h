// A portal that asks to slow down: an answer 429 (too many requests), or 503
// (unavailable) with a Retry-After header, takes no document and refuses
// none. Uploads to that portal pause until the time it asked for, then
// resume with one in flight and climb back to the configured number.
//
// A pause no longer than PauseTuning::longest_wait_in_run is waited out
// inside the run (by UploadPool), and the document goes again after it. A
// longer one ends the run's uploads: the documents not sent are held (neither refused nor put to wait
// as a failure, nothing recorded), the summary says until when uploads are
// paused, and the program start's SyncMemory keeps the time, so that later
// runs send nothing to that portal before it; a file beside the settings
// keeps it too, for a program started again (`--once` from a scheduler).
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "sync/upload.h"

namespace sz {

class SyncMemory;
struct RunSummary;
struct UploadJob;
struct UploadDone;  // see upload_pool.h

// The longest pause a portal may ask for; a longer one is cut to this.
inline constexpr std::chrono::seconds kLongestPause{3600};

struct PauseTuning {
  // The pause when the portal names none (or none that can be read).
  std::chrono::milliseconds default_pause{60'000};
  // Pauses up to this long are waited out inside the run.
  std::chrono::milliseconds longest_wait_in_run{30'000};
};

// A moment as local time of day, "14:05:09".
std::string ClockTime(std::time_t moment);

// True when the answer asks to slow down rather than refusing the document:
// 429 always, 503 only with a Retry-After header.
bool AsksToSlowDown(long http_status, bool has_retry_after);

// How long a Retry-After value asks to wait, read at `now`: a whole number of
// seconds, or an HTTP date (any of the three forms HTTP allows). Capped to
// kLongestPause; a date in the past is no wait. `default_pause` (also
// capped) when the value is empty or cannot be read.
std::chrono::milliseconds PauseAsked(std::string_view retry_after, std::chrono::system_clock::time_point now,
                                     std::chrono::milliseconds default_pause);

// ---------------------------------------------------------- the worker's side

// Before a document goes to `portal`: true when uploads to it are paused
// (the time kept in `memory` is still ahead; at the program start's first
// look, the one kept on disk for this portal); the document is then counted
// as held in `summary` and is not sent.
bool HoldForPause(SyncMemory& memory, const std::string& portal, RunSummary& summary);

// After an upload ended: true when the pool handed the
// document back unsent (`done.held_until`); the pause is kept in `memory`
// and on disk (logged once per pause) and the document counted as held in
// `summary`.
bool HeldByPortal(SyncMemory& memory, const std::string& portal, const UploadDone& done, RunSummary& summary);

// When a pool for `portal` is made: true when a pause the portal asked for
// in an earlier run has ended since, so the pool should begin with one upload
// in flight (UploadPool::ResumeGently). Forgets the pause, on disk too.
bool ResumingAfterPause(SyncMemory& memory, const std::string& portal);

}  // namespace sz
