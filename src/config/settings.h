// The settings file's keys and values, owned here: kSettings lists every key
// the program reads or writes (section, key, kind, default, first-run value,
// meaning), and Settings holds one value per row, read from and written to a
// SettingsFile (settings_file.h keeps the file's bytes and encoding rules).
// Everything else (the window, the run, the first-run defaults) goes through
// these two, so a key is spelled, defaulted and explained once.
//
// Adding a key is one row of kSettings; code names it with
// Setting("SECTION", "Key"), which does not compile for a key not in the
// table.
//
// Also the process-wide values loaded at start-up: the register's connection
// settings and the portal's base URL. Written once by the UI thread before
// the first run, then only read by the worker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sz {

class SettingsFile;

enum class SettingKind {
  kText,  // any text
  kFlag,  // "1" on, "0" off; read as ParseFlag reads it
};

struct SettingRow {
  std::string_view section;
  std::string_view key;
  SettingKind kind;
  // What an absent or empty value stands for ("": nothing more than empty).
  std::string_view default_value;
  // The value a first-run settings file holds; nullptr: not written there.
  const char* first_run;
  std::string_view meaning;
};

// The settings file, section by section in the order a first-run file lists
// them; the DATA rows in the order a run walks the folders (sync/folders.h
// gives each its document category).
inline constexpr SettingRow kSettings[] = {
    // section, key, kind, default, first-run value, meaning
    {"DATA", "nfenfce_upload_xml_1", SettingKind::kText, "", "", "NF-e folder (Config. NFe / Enviadas)"},
    {"DATA", "nfenfce_upload_xml_2", SettingKind::kText, "", "", "NFC-e folder (Config. NFCe / Enviadas)"},
    {"DATA", "cte_upload_xml", SettingKind::kText, "", "", "CT-e folder (Config. CTe / Enviadas)"},
    {"DATA", "mdfe_upload_xml", SettingKind::kText, "", "", "MDF-e folder (Config. MDFe / Enviadas)"},
    {"DATA", "events_upload_nfenfce_xml_1", SettingKind::kText, "", "", "NF-e events (Config. NFe / Cancelamentos)"},
    {"DATA", "events_upload_nfenfce_xml_2", SettingKind::kText, "", "", "NFC-e events (Config. NFCe / Cancelamentos)"},
    {"DATA", "events_upload_cte_xml_1", SettingKind::kText, "", "", "CT-e events (Config. CTe / Cancelamentos)"},
    {"DATA", "events_upload_cte_xml_2", SettingKind::kText, "", "", "CT-e correction letters (Config. CTe / Carta)"},
    {"DATA", "events_upload_cte_xml_3", SettingKind::kText, "", "", "other CT-e events (Config. CTe / Eventos)"},
    {"DATA", "inutilization_upload_nfenfce_xml_1", SettingKind::kText, "", "", "voided NF-e numbers (Config. NFe)"},
    {"DATA", "inutilization_upload_nfenfce_xml_2", SettingKind::kText, "", "", "voided NFC-e numbers (Config. NFCe)"},
    {"DATA", "inutilization_upload_cte_xml", SettingKind::kText, "", "", "voided CT-e numbers (Config. CTe)"},
    {"DATA", "nfe_upload_xml_1", SettingKind::kText, "", "", "purchase NF-e folder (Config. NFe / Compra)"},
    {"WEBSERVICE", "Url", SettingKind::kText, "", "", "the portal's base URL, ending in \"/\""},
    {"WEBSERVICE", "Key", SettingKind::kText, "KestrelMX", nullptr, "the upload key (the \"key\" field)"},
    {"WEBSERVICE", "Uploads", SettingKind::kText, "4", nullptr, "uploads in flight at once, 1 to 16"},
    {"WEBSERVICE", "Proxy", SettingKind::kText, "", nullptr, "the proxy: empty the system's, DIRETO none, or a URL"},
    {"config", "inciarwindows", SettingKind::kFlag, "0", "0", "start with Windows / the session"},
    {"config", "MaxDocumentMiB", SettingKind::kText, "16", nullptr, "the largest document read and sent, in MiB"},
    {"config", "Observar", SettingKind::kText, "1", nullptr, "0: walk every folder at every run instead of watching"},
    {"config", "VarreduraCompletaMin", SettingKind::kText, "60", nullptr, "minutes between full walks of watched folders, 1 to 1440"},
    {"BANCO", "DRIVERID", SettingKind::kText, "", "SQLite", "the register's driver: SQLite or PG"},
    {"BANCO", "SERVER", SettingKind::kText, "", "", "PG: the database server"},
    {"BANCO", "PORT", SettingKind::kText, "5432", "", "PG: the server's port"},
    {"BANCO", "DATABASE", SettingKind::kText, "", "synczelcora.db", "SQLite: the file (beside the program when relative); PG: the database"},
    {"BANCO", "USER", SettingKind::kText, "", "", "PG: the login"},
    {"BANCO", "PASSWORD", SettingKind::kText, "", "", "PG: the password (never logged)"},
    {"BANCO", "CONEXAO_SEM_PROTECAO", SettingKind::kFlag, "0", nullptr, "1: the PG password may travel outside TLS"},
};

inline constexpr size_t kSettingCount = std::size(kSettings);

// A row of kSettings.
struct SettingId {
  size_t index;
  constexpr const SettingRow& row() const { return kSettings[index]; }
};

// The row of section/key, spelled as in the table; a key that is not in the
// table stops the build.
consteval SettingId Setting(std::string_view section, std::string_view key) {
  for (size_t i = 0; i < kSettingCount; ++i) {
    if (kSettings[i].section == section && kSettings[i].key == key) return {i};
  }
  throw "not a key of kSettings";
}

// The same at run time, names compared as the file compares them (ignoring
// case); nullopt for a key not in the table.
std::optional<SettingId> FindSetting(std::string_view section, std::string_view key);

// The default of a row that holds a whole number.
consteval uint64_t SettingDefaultNumber(SettingId id) {
  uint64_t n = 0;
  for (char c : id.row().default_value) {
    if (c < '0' || c > '9') throw "the default is not a whole number";
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// One value per row of kSettings, each either held or not: reading fills the
// keys the file has; writing touches only the keys held, and of those only
// the ones whose value the file does not already give back (for a flag: the
// same state), so what was not changed keeps its bytes.
class Settings {
 public:
  // Every key as `file` reads it; an absent key holds nothing.
  static Settings Read(const SettingsFile& file);
  // The values of a first-run settings file (the rows with a first-run value).
  static Settings FirstRun();

  bool Holds(SettingId id) const { return values_[id.index].has_value(); }
  // The value held, "" when none.
  const std::string& Text(SettingId id) const;
  // The value held as ParseFlag reads it; off when none.
  bool Flag(SettingId id) const;
  void Set(SettingId id, std::string value) { values_[id.index] = std::move(value); }
  void SetFlag(SettingId id, bool on) { Set(id, on ? "1" : "0"); }
  // Holds nothing for the key any more (Write leaves it alone).
  void Drop(SettingId id) { values_[id.index].reset(); }

  // Writes the keys held, in table order, each only when the file does not
  // already give its value back. A key that cannot be written throws (see
  // SettingsFile::WriteString): the keys before it stay written.
  void Write(SettingsFile& file) const;

  // The file's text holding the held keys, section by section in table
  // order with a blank line between sections: what a new file is given.
  std::string NewFileText() const;

 private:
  std::array<std::optional<std::string>, kSettingCount> values_;
};

struct DatabaseSettings {
  std::string DriverID;
  std::string Server;
  std::string Port;
  std::string Database;
  std::string User;
  std::string Password;
  // BANCO/CONEXAO_SEM_PROTECAO: the administrator allows the register's
  // password to reach its server outside TLS (a trusted network). Off: it
  // goes only inside TLS or as a SCRAM exchange.
  bool UnprotectedConnection = false;
};

// The BANCO keys of `settings`.
DatabaseSettings DatabaseSettingsOf(const Settings& settings);

// What the window shows and saves: the thirteen folders, the portal URL and
// the start at login.
struct ConfigValues {
  // The DATA keys with their folder text, in the order they are written.
  std::vector<std::pair<std::string, std::string>> folders;
  std::string url;          // WEBSERVICE/Url
  bool startWithWindows = false;  // config/inciarwindows
};

// The window's values of `settings`: every DATA key in table order.
ConfigValues ConfigValuesOf(const Settings& settings);

// Writes the DATA keys, WEBSERVICE/Url and config/inciarwindows ("1"/"0")
// to the settings file, each only when the file does not already give it
// back. A value that cannot be written throws Error("Unable to write to
// <path>"): the keys before it stay written. Every other line of the file
// (BANCO included) is kept, in the file's own encoding. A folder key that is
// not a DATA key of the table is refused before anything is written.
void WriteConfiguration(const ConfigValues& values);

extern DatabaseSettings DatabaseParams;
// The portal's base URL as typed; routes are appended with no separator.
extern std::string BaseUrl;

// Reads BANCO/DRIVERID, SERVER, PORT, DATABASE, USER, PASSWORD and
// CONEXAO_SEM_PROTECAO.
void LoadDatabaseParams();
// Reads WEBSERVICE/Url.
void LoadBaseUrl();

}  // namespace sz
