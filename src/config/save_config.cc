#include "config/save_config.h"

#include "config/autostart.h"
#include "config/settings_file.h"

namespace sz {

void WriteConfiguration(const ConfigValues& values) {
  SettingsFile ini;
  // Key by key: a failure stops here with the earlier keys written.
  for (const auto& [key, folder] : values.folders) ini.WriteString("DATA", key, folder);
  ini.WriteString("WEBSERVICE", "Url", values.url);
  ini.WriteBool("config", "inciarwindows", values.startWithWindows);
}

void SaveConfiguration(const ConfigValues& values) {
  // A failed write leaves the start at login unchanged.
  WriteConfiguration(values);
  SetStartWithWindows(values.startWithWindows);
}

}  // namespace sz
