// Everything one sync run is given, as one value: the worker reads no
// process-wide setting. The presenter builds it when it starts a run; tests
// build it by hand or with ReadRunConfig.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "sync/file_system.h"
#include "sync/folders.h"
#include "sync/portal_pause.h"
#include "sync/register.h"
#include "sync/run_report.h"
#include "sync/sync_memory.h"
#include "sync/upload.h"

namespace sz {

class SettingsFile;

// Knobs the product keeps fixed; tests shorten them.
struct RunTuning {
  UploadOptions upload;
  // Files changed less than this before they were checked are checked again
  // at the next run instead of being trusted from the cache.
  int64_t timestamp_granularity_ns = 2'000'000'000;
  // How long a register locked by another program is waited for.
  int register_busy_timeout_ms = kRegisterBusyTimeoutMs;
  // A register on a database server: connecting, and silence within an answer.
  int register_connect_timeout_ms = kRegisterConnectTimeoutMs;
  int register_stall_timeout_ms = kRegisterStallTimeoutMs;
  // The longest a document whose own exchange failed waits before it is
  // tried again (otherwise it waits 1, 2, 4... runs).
  int64_t retry_cap_ms = 3'600'000;
  // The most bytes of document bodies the uploads in flight hold at once: a
  // document waits for room before it is read; one larger than this goes
  // when nothing else is in flight.
  uint64_t body_bytes_in_flight = uint64_t{64} << 20;
  // A portal that asks to slow down: the pause it gets when it names none,
  // and the longest one a run waits out.
  PauseTuning pause;
  // Tests only: the clock (seconds since the epoch) that dates and ages the
  // rows a register on a database server confirmed; empty: the system's.
  std::function<int64_t()> register_clock;
  // Tests only: called on the worker's thread with the path of each entry of
  // the walk before the entry is looked at (a slow listing, a tree that
  // grows while it is walked).
  std::function<void(const std::string& path)> on_walk_entry;
};

// Documents larger than this (unless the settings give another limit) are
// neither read nor sent. Fiscal documents take a few hundred KB (an NF-e at
// most 500 KB).
inline constexpr uint64_t kDefaultMaxDocumentBytes = SettingDefaultNumber(Setting("config", "MaxDocumentMiB")) << 20;

// Uploads in flight at once unless the settings say otherwise
// (WEBSERVICE/Uploads), and the most the settings may ask for.
inline constexpr size_t kDefaultUploads = SettingDefaultNumber(Setting("WEBSERVICE", "Uploads"));
inline constexpr size_t kMaxUploads = 16;

// One configured folder as the run walks it.
struct RunFolder {
  std::string path;  // as typed in the settings; empty when not configured
  DocumentCategory category;
  // Unset: the run walks the whole tree. Set: the run looks only at these
  // paths below `path` (path + "/" + the path below it), those changed since
  // the last run and those due for another try: a folder is walked, a file
  // handled as the walk would handle it; one gone is passed over. What the
  // summary counts is then what the run met among them.
  std::optional<std::vector<std::string>> changed = std::nullopt;
};

// Where a run is: its file system, its clock, its log and the places of its
// own files. Empty members mean the program's own (the real file system, the
// real-time clock, the program's LOG, the cache beside the executable, the
// lock-wait file beside the settings file).
struct RunSurroundings {
  std::shared_ptr<const FileSystem> files;
  // Nanoseconds since the epoch, comparable with file times.
  std::function<int64_t()> wall_clock_ns;
  std::shared_ptr<RunLog> log;
  std::string cache_path;
  // Keeps when this installation's runs began to find the register locked.
  std::string lock_wait_path;
};

struct RunConfig {
  // The portal's base URL; routes are appended with no separator.
  std::string base_url;
  // The register's connection settings.
  DatabaseSettings database;
  // Sent in the "key" field of every upload.
  std::string upload_key = std::string(kDefaultUploadKey);
  // Larger documents are logged once per program start and neither read nor
  // sent (config/MaxDocumentMiB, a whole number of MiB).
  uint64_t max_document_bytes = kDefaultMaxDocumentBytes;
  // Uploads in flight at once, each on a kept-alive connection of its own,
  // while the walk goes on (WEBSERVICE/Uploads). 1: each upload waits for the
  // previous answer. A register on a database server holds one document at a
  // time per connection, so with it the run sends one at a time.
  size_t uploads = kDefaultUploads;
  RunTuning tuning;
  // The thirteen watched folders, in run order.
  std::vector<RunFolder> folders;
  // Set when the settings file exists but could not be read (it then reads
  // as empty): the run reports it before the folders.
  std::string settings_problem;
  // What the program start remembers from run to run (refusals and XML
  // errors already reported): the starter keeps one and gives it to every
  // run; runs never overlap. Null: the run remembers nothing past itself.
  std::shared_ptr<SyncMemory> memory;
  // The file system, clock, log and cache the run uses.
  RunSurroundings surroundings;
};

// Whether the long-lived program learns what changed in its folders from
// the system (config/Observar: 1, the default; 0 walks every folder at every
// run) and how often it walks every folder all the same
// (config/VarreduraCompletaMin: minutes, 1 to 1440, default 60).
struct WatchSettings {
  bool enabled = true;
  std::chrono::milliseconds full_walk_every{std::chrono::hours(1)};
};
WatchSettings ReadWatchSettings(const SettingsFile& settings);

// True when some folder of the run is looked at by its changed paths only:
// what the run did not meet is then not known to be gone.
bool LooksAtChangesOnly(const RunConfig& config);

// A run's configuration as the program starts it: the folder list, the
// upload key (WEBSERVICE/Key, default kDefaultUploadKey), the uploads in
// flight (WEBSERVICE/Uploads, 1 to kMaxUploads, default kDefaultUploads),
// the proxy (WEBSERVICE/Proxy, into tuning.upload.proxy) and the document
// size limit (config/MaxDocumentMiB, default 16) read now from
// `settings`, beside the URL and register settings loaded at start-up.
RunConfig ReadRunConfig(const SettingsFile& settings, std::string base_url, DatabaseSettings database,
                        RunTuning tuning = {});
// The same from settings already read (the file's read problem aside).
RunConfig RunConfigOf(const Settings& settings, std::string base_url, DatabaseSettings database,
                      RunTuning tuning = {});

}  // namespace sz
