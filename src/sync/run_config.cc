#include "sync/run_config.h"

#include <algorithm>
#include <utility>

#include "config/settings_file.h"

namespace sz {

namespace {

// A whole number of at most `digits` digits, or nullopt (empty, a sign,
// blanks, anything else).
std::optional<uint64_t> WholeNumber(const std::string& text, size_t digits) {
  if (text.empty() || text.size() > digits) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::stoull(text);
}

}  // namespace

WatchSettings ReadWatchSettings(const SettingsFile& settings) {
  WatchSettings watch;
  const Settings read = Settings::Read(settings);
  // Anything but "0" keeps watching.
  watch.enabled = read.Text(Setting("config", "Observar")) != "0";
  const std::string& minutes = read.Text(Setting("config", "VarreduraCompletaMin"));
  if (const auto value = WholeNumber(minutes, 4); value && *value >= 1 && *value <= 1440) {
    watch.full_walk_every = std::chrono::minutes(*value);
  }
  return watch;
}

bool LooksAtChangesOnly(const RunConfig& config) {
  return std::any_of(config.folders.begin(), config.folders.end(), [](const RunFolder& f) { return f.changed.has_value(); });
}

RunConfig RunConfigOf(const Settings& settings, std::string base_url, DatabaseSettings database,
                      RunTuning tuning) {
  RunConfig config;
  config.base_url = std::move(base_url);
  config.database = std::move(database);
  config.tuning = std::move(tuning);
  config.tuning.upload.proxy = settings.Text(Setting("WEBSERVICE", "Proxy"));
  const std::string& key = settings.Text(Setting("WEBSERVICE", "Key"));
  if (!key.empty()) config.upload_key = key;
  // A whole number of MiB; anything else (empty, zero, not a number, absurd)
  // keeps the default.
  if (const auto mib = WholeNumber(settings.Text(Setting("config", "MaxDocumentMiB")), 6); mib && *mib > 0) {
    config.max_document_bytes = *mib << 20;
  }
  // A whole number from 1 to kMaxUploads; anything else keeps the default.
  if (const auto uploads = WholeNumber(settings.Text(Setting("WEBSERVICE", "Uploads")), 2);
      uploads && *uploads >= 1 && *uploads <= kMaxUploads) {
    config.uploads = static_cast<size_t>(*uploads);
  }
  config.folders.reserve(kWatchedFolders.size());
  for (const WatchedFolder& folder : kWatchedFolders) {
    config.folders.push_back({settings.Text(*FindSetting(kDataSection, folder.key)), folder.category});
  }
  return config;
}

RunConfig ReadRunConfig(const SettingsFile& settings, std::string base_url, DatabaseSettings database,
                        RunTuning tuning) {
  RunConfig config = RunConfigOf(Settings::Read(settings), std::move(base_url), std::move(database), std::move(tuning));
  // A settings file that exists but cannot be read reads as empty: every
  // folder would only be reported as not configured, so the run says why.
  config.settings_problem = settings.ReadProblem();
  return config;
}

}  // namespace sz
