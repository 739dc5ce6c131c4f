#include "sync/run_config.h"

#include <utility>

#include "config/settings_file.h"

namespace sz {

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
  config.folders.reserve(kWatchedFolders.size());
  for (const WatchedFolder& folder : kWatchedFolders) {
    config.folders.push_back({settings.ReadString(kDataSection, folder.key), folder.category});
  }
  return config;
}

}  // namespace sz
