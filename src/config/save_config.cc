#include "config/save_config.h"

#include "config/autostart.h"
#include "config/settings_file.h"

namespace sz {

void WriteConfiguration(const ConfigValues& values) {
  // What the file held before: a key that already reads as the new value is
  // left alone, so a value the user did not change keeps its bytes (its
  // quotes and blanks, text beyond what a read returns, "0x1" for on).
  const SettingsFile before;
  SettingsFile ini;
  // Key by key: a failure stops here with the earlier keys written.
  for (const auto& [key, folder] : values.folders) {
    if (before.Find("DATA", key) != folder) ini.WriteString("DATA", key, folder);
  }
  if (before.Find("WEBSERVICE", "Url") != values.url) ini.WriteString("WEBSERVICE", "Url", values.url);
  const std::optional<std::string> flag = before.Find("config", "inciarwindows");
  if (!flag || ParseFlag(*flag) != values.startWithWindows) {
    ini.WriteBool("config", "inciarwindows", values.startWithWindows);
  }
}

void SaveConfiguration(const ConfigValues& values) {
  // A failed write leaves the start at login unchanged.
  WriteConfiguration(values);
  SetStartWithWindows(values.startWithWindows);
}

}  // namespace sz
