#include "sync/first_run_defaults.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "config/errors.h"
#include "config/paths.h"
#include "config/settings.h"
#include "config/settings_file.h"
#include "platform/files.h"

namespace sz {
namespace {

constexpr char kSchema[] = "create table arquivos (path text, hash text)";

// What is at `path`, links not followed; nullopt when nothing is.
std::optional<platform::FileKind> KindAt(const std::string& path) {
  platform::FileInfo info;
  if (!platform::GetFileInfo(path, info, /*follow_links=*/false).ok()) return std::nullopt;
  return info.kind;
}

bool IsEmptyRegularFile(const std::string& path) {
  platform::FileInfo info;
  return platform::GetFileInfo(path, info).ok() && info.kind == platform::FileKind::kRegular &&
         info.identity.size == 0;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Opens the file SQLite-wise with `flags`, runs `sql`; "" or SQLite's reason.
std::string RunOnFile(const std::string& path, int flags, const char* sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  std::string problem = rc == SQLITE_OK ? "" : (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  sqlite3_close(db);
  return problem;
}

// The settings file: written when nothing is at its path. False on failure.
bool PlaceSettingsFile(const std::string& ini, FirstRunOutcome& out) {
  if (KindAt(ini)) {
    out.done.push_back("keeping the existing settings file " + ini);
    return true;
  }
  // Holds the register's password once the user fills it in: private.
  const platform::Status written =
      platform::WriteFileAtomically(ini, Settings::FirstRun().NewFileText(), platform::NewFileAccess::kPrivate);
  if (!written.ok()) {
    out.error = "cannot create " + ini + ": " + written.message();
    return false;
  }
  out.done.push_back("wrote " + ini);
  return true;
}

// The register at `db`: made when missing, given the table when empty.
void PlaceRegister(const std::string& db, FirstRunOutcome& out) {
  if (KindAt(db)) {
    if (IsEmptyRegularFile(db)) {
      // An empty file holds no rows: giving it the table loses nothing.
      if (std::string problem = RunOnFile(db, SQLITE_OPEN_READWRITE, kSchema); !problem.empty()) {
        out.error = "cannot create the table arquivos in " + db + ": " + problem;
      } else {
        out.done.push_back("created the table arquivos in the empty register " + db);
      }
    } else if (RunOnFile(db, SQLITE_OPEN_READONLY, "select 1 from arquivos limit 1").empty()) {
      out.done.push_back("keeping the existing register " + db);
    } else {
      out.warnings.push_back(db + " exists but has no readable table arquivos; left alone");
    }
    return;
  }
  // An empty private file first, so the register never exists with wider
  // permissions; SQLite then gives it the table.
  platform::Status made = platform::CreateFolders(FolderOf(db));
  if (made.ok()) made = platform::WriteFileAtomically(db, "", platform::NewFileAccess::kPrivate);
  if (!made.ok()) {
    out.error = "cannot create the register " + db + ": " + made.message();
    return;
  }
  if (std::string problem = RunOnFile(db, SQLITE_OPEN_READWRITE, kSchema); !problem.empty()) {
    out.error = "cannot create the table arquivos in " + db + ": " + problem;
    return;
  }
  out.done.push_back("created the register " + db);
}

}  // namespace

FirstRunOutcome WriteFirstRunDefaults(const std::string& program_path) {
  FirstRunOutcome out;
  const std::string folder = FolderOf(program_path);
  platform::FileInfo info;
  if (!platform::GetFileInfo(folder, info).ok() || info.kind != platform::FileKind::kDirectory) {
    out.error = "folder " + folder + " does not exist";
    return out;
  }
  const std::string ini = SettingsFilePathFor(program_path);
  if (!PlaceSettingsFile(ini, out)) return out;
  if (!platform::GetFileInfo(ini, info).ok() || info.kind != platform::FileKind::kRegular) {
    out.error = ini + " is not a regular file; register left alone";
    return out;
  }
  const SettingsFile file(ini);
  if (!file.ReadProblem().empty()) {
    out.error = file.ReadProblem() + "; register left alone";
    return out;
  }
  const DatabaseSettings database = DatabaseSettingsOf(Settings::Read(file));
  if (!SameIgnoringCase(database.DriverID, "SQLite")) {
    out.done.push_back("register driver is \"" + database.DriverID + "\", not SQLite; register left alone");
  } else if (database.Database.empty()) {
    out.done.push_back("BANCO/DATABASE is empty in " + ini + "; no register created");
  } else {
    PlaceRegister(BesideFolder(folder, database.Database), out);
  }
  return out;
}

}  // namespace sz
