#include "config/save_config.h"

#include "config/autostart.h"
#include "config/settings_file.h"

namespace sz {

void SaveConfiguration(const TConfigValues& values) {
  TSettingsFile ini;
  // Key by key: a failure stops here with the earlier keys written and the
  // start at login left alone.
  for (const auto& [key, folder] : values.folders) ini.WriteString("DATA", key, folder);
  ini.WriteString("WEBSERVICE", "Url", values.url);
  ini.WriteBool("config", "inciarwindows", values.startWithWindows);
  SetStartWithWindows(values.startWithWindows);
}

}  // namespace sz
