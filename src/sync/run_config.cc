#include "sync/run_config.h"

#include <algorithm>
#include <utility>

#include "config/settings_file.h"

namespace sz {

WatchSettings ReadWatchSettings(const SettingsFile& settings) {
  WatchSettings watch;
  // Anything but "0" keeps watching.
  watch.enabled = settings.ReadString("config", "Observar") != "0";
  const std::string minutes = settings.ReadString("config", "VarreduraCompletaMin");
  if (!minutes.empty() && minutes.size() <= 4 &&
      std::all_of(minutes.begin(), minutes.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int value = std::stoi(minutes);
    if (value >= 1 && value <= 1440) watch.full_walk_every = std::chrono::minutes(value);
  }
  return watch;
}

bool LooksAtChangesOnly(const RunConfig& config) {
  return std::any_of(config.folders.begin(), config.folders.end(), [](const RunFolder& f) { return f.changed.has_value(); });
}

RunConfig ReadRunConfig(const SettingsFile& settings, std::string base_url, DatabaseSettings database,
                        RunTuning tuning) {
  RunConfig config;
  config.base_url = std::move(base_url);
  config.database = std::move(database);
  config.tuning = std::move(tuning);
  // A settings file that exists but cannot be read reads as empty: every
  // folder would only be reported as not configured, so the run says why.
  config.settings_problem = settings.ReadProblem();
  const std::string key = settings.ReadString("WEBSERVICE", "Key");
  if (!key.empty()) config.upload_key = key;
  // A whole number of MiB; anything else (empty, zero, not a number, absurd)
  // keeps the default.
  const std::string mib = settings.ReadString("config", "MaxDocumentMiB");
  if (!mib.empty() && mib.size() <= 6 && std::all_of(mib.begin(), mib.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const uint64_t value = std::stoull(mib);
    if (value > 0) config.max_document_bytes = value << 20;
  }
  // A whole number from 1 to kMaxUploads; anything else keeps the default.
  const std::string uploads = settings.ReadString("WEBSERVICE", "Uploads");
  if (!uploads.empty() && uploads.size() <= 2 &&
      std::all_of(uploads.begin(), uploads.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const size_t value = std::stoul(uploads);
    if (value >= 1 && value <= kMaxUploads) config.uploads = value;
  }
  config.folders.reserve(kWatchedFolders.size());
  for (const WatchedFolder& folder : kWatchedFolders) {
    config.folders.push_back({settings.ReadString(kDataSection, folder.key), folder.category});
  }
  return config;
}

}  // namespace sz
