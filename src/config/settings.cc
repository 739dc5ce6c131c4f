/*
 * Settings holds one optional text per row of the kSettings table, indexed by SettingId. Read
 * fills the texts from a SettingsFile, FirstRun fills them from the table's first-run texts, and
 * Write puts back only the values the file does not already hold. The free functions turn these
 * values into the database parameters and the window's ConfigValues, and WriteConfiguration turns
 * ConfigValues back into them. Two loaders refresh the process-wide DatabaseParams and BaseUrl
 * from a freshly read settings file.
 */
#include "config/settings.h"

#include <algorithm>
#include <cctype>

#include "config/errors.h"
#include "config/settings_file.h"

namespace sz {

DatabaseSettings DatabaseParams;
std::string BaseUrl;

namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  // Case is folded byte by byte with tolower, so only single-byte letters match across case.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether the file already gives back what `row` should hold.
bool FileHolds(const SettingsFile& file, const SettingRow& row, const std::string& value) {
  const std::optional<std::string> found = file.Find(row.section, row.key);
  if (!found) return false;
  // Flags compare by their parsed meaning, so a file that holds another spelling of the same flag
  // is left as it is.
  if (row.kind == SettingKind::kFlag) return ParseFlag(*found) == ParseFlag(value);
  return *found == value;
}

}  // namespace

std::optional<SettingId> FindSetting(std::string_view section, std::string_view key) {
  for (size_t i = 0; i < kSettingCount; ++i) {
    // The first table row whose section and key both match, ignoring case, wins; an unknown pair
    // gives nullopt.
    if (SameIgnoringCase(kSettings[i].section, section) && SameIgnoringCase(kSettings[i].key, key)) return SettingId{i};
  }
  return std::nullopt;
}

Settings Settings::Read(const SettingsFile& file) {
  Settings settings;
  // A key missing from the file leaves its value unset; Text reads an unset value as "" and Write
  // skips it.
  for (size_t i = 0; i < kSettingCount; ++i) settings.values_[i] = file.Find(kSettings[i].section, kSettings[i].key);
  return settings;
}

Settings Settings::FirstRun() {
  Settings settings;
  for (size_t i = 0; i < kSettingCount; ++i) {
    // Only rows that have a first-run text get a value; the others stay unset.
    if (kSettings[i].first_run) settings.values_[i] = kSettings[i].first_run;
  }
  return settings;
}

const std::string& Settings::Text(SettingId id) const {
  static const std::string empty;
  const std::optional<std::string>& value = values_[id.index];
  return value ? *value : empty;
}

bool Settings::Flag(SettingId id) const { return ParseFlag(Text(id)); }

void Settings::Write(SettingsFile& file) const {
  // What the file holds now, not what it held when these values were read:
  // a key another program changed meanwhile and this one did not is kept.
  const SettingsFile before(file.Path());
  for (size_t i = 0; i < kSettingCount; ++i) {
    // Unset values are never written, so a Settings built with Set writes only the keys that were
    // set.
    if (!values_[i] || FileHolds(before, kSettings[i], *values_[i])) continue;
    file.WriteString(kSettings[i].section, kSettings[i].key, *values_[i]);
  }
}

std::string Settings::NewFileText() const {
  std::string text;
  std::string_view section;
  for (size_t i = 0; i < kSettingCount; ++i) {
    if (!values_[i]) continue;
    // A header is written whenever the section differs from that of the last row written, with a
    // blank line before every header except the first.
    if (kSettings[i].section != section) {
      if (!text.empty()) text += "\n";
      section = kSettings[i].section;
      text += "[" + std::string(section) + "]\n";
    }
    text += std::string(kSettings[i].key) + "=" + *values_[i] + "\n";
  }
  return text;
}

DatabaseSettings DatabaseSettingsOf(const Settings& settings) {
  DatabaseSettings db;
  db.DriverID = settings.Text(Setting("BANCO", "DRIVERID"));
  db.Server = settings.Text(Setting("BANCO", "SERVER"));
  db.Port = settings.Text(Setting("BANCO", "PORT"));
  db.Database = settings.Text(Setting("BANCO", "DATABASE"));
  db.User = settings.Text(Setting("BANCO", "USER"));
  db.Password = settings.Text(Setting("BANCO", "PASSWORD"));
  db.UnprotectedConnection = settings.Flag(Setting("BANCO", "CONEXAO_SEM_PROTECAO"));
  return db;
}

ConfigValues ConfigValuesOf(const Settings& settings) {
  ConfigValues values;
  for (size_t i = 0; i < kSettingCount; ++i) {
    // Every row of the DATA section becomes a (key, folder) pair, in table order, with an unset
    // row giving "".
    if (kSettings[i].section == "DATA") values.folders.emplace_back(kSettings[i].key, settings.Text({i}));
  }
  values.url = settings.Text(Setting("WEBSERVICE", "Url"));
  values.startWithWindows = settings.Flag(Setting("config", "inciarwindows"));
  return values;
}

void WriteConfiguration(const ConfigValues& values) {
  Settings settings;
  for (const auto& [key, folder] : values.folders) {
    const std::optional<SettingId> id = FindSetting("DATA", key);
    // The check runs before anything is written, so an unknown key leaves the file untouched.
    if (!id) throw Error("[DATA] " + key + " is not a setting of this program; nothing was written");
    settings.Set(*id, folder);
  }
  settings.Set(Setting("WEBSERVICE", "Url"), values.url);
  settings.SetFlag(Setting("config", "inciarwindows"), values.startWithWindows);
  SettingsFile file;
  settings.Write(file);
}

void LoadDatabaseParams() { DatabaseParams = DatabaseSettingsOf(Settings::Read(SettingsFile())); }

void LoadBaseUrl() { BaseUrl = Settings::Read(SettingsFile()).Text(Setting("WEBSERVICE", "Url")); }

}  // namespace sz
