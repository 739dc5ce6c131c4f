/*
 * RecordingObserver collects what a run reports behind one mutex. SyncHarness builds a throwaway
 * program home whose settings point the global register parameters at a fresh SQLite file and the
 * base URL at the test portal. Each Run reads the settings anew, runs a TProcessa with a new
 * observer and the shared between-run memory on the calling thread, and keeps its stats and
 * summary. Register reads and statements go to a RegisterStore when one is set, otherwise straight
 * to the SQLite file.
 */
#include "support/sync_harness.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <wincrypt.h>
#else
#include <openssl/evp.h>
#endif
#include <sqlite3.h>

#include <stdexcept>

#include "config/settings.h"
#include "config/settings_file.h"
#include "sync/processa.h"

namespace sz::test {

void RecordingObserver::SyncStarted() {
  std::lock_guard lock(mutex_);
  ++started_;
}

void RecordingObserver::AppendLine(const std::string& line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
}

void RecordingObserver::SyncFinished(const RunSummary& summary) {
  std::lock_guard lock(mutex_);
  ++finished_;
  summary_ = summary;
}

RunSummary RecordingObserver::Finished() const {
  std::lock_guard lock(mutex_);
  return summary_;
}

int RecordingObserver::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::vector<std::string> RecordingObserver::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Only the lines are emptied; the start and finish counts and the summary stay.
void RecordingObserver::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

int RecordingObserver::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::string Sha1Hex(const std::string& content) {
#ifdef _WIN32
  // The older CryptoAPI: a different road to SHA-1 than the program's CNG.
  unsigned char digest[20];
  DWORD len = sizeof digest;
  HCRYPTPROV prov = 0;
  HCRYPTHASH hash = 0;
  if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
      !CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash) ||
      !CryptHashData(hash, reinterpret_cast<const BYTE*>(content.data()), static_cast<DWORD>(content.size()), 0) ||
      !CryptGetHashParam(hash, HP_HASHVAL, digest, &len, 0)) {
    throw std::runtime_error("CryptoAPI SHA-1 failed");
  }
  CryptDestroyHash(hash);
  CryptReleaseContext(prov, 0);
#else
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha1(), nullptr);
#endif
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // Each byte gives two digits, high nibble first, so 0x3F gives "3F".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

namespace {

void Exec(const std::string& db_path, const char* sql) {
  sqlite3* db = nullptr;
  // sqlite3_open creates a missing file, which is how the constructor makes the register.
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open register");
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  // The message is copied before sqlite3_free releases it, and the database is closed before
  // anything is thrown.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("register: " + msg);
}

}  // namespace

// register_path_ can use home_ here because home_ is declared before it.
SyncHarness::SyncHarness() : register_path_(home_.dir() + "/register.db") {
  Exec(register_path_, "create table arquivos (path text, hash text)");
  SettingsFile ini(home_.IniPath());
  ini.WriteString("BANCO", "DRIVERID", "SQLite");
  ini.WriteString("BANCO", "DATABASE", "register.db");  // relative to the program's folder
  ini.WriteString("WEBSERVICE", "Url", portal_.BaseUrl());
  // These load the BANCO and WEBSERVICE values just written into the globals DatabaseParams and
  // BaseUrl. The destructor clears those globals again for the next test.
  LoadDatabaseParams();
  LoadBaseUrl();
}

void SyncHarness::RegisterExec(const std::string& sql) const {
  // Once a store is set, the SQLite file is no longer touched.
  if (store_) return store_->Exec(sql);
  Exec(register_path_, sql.c_str());
}

SyncHarness::~SyncHarness() {
  DatabaseParams = {};
  BaseUrl.clear();
}

void SyncHarness::SetFolder(const std::string& key, const std::string& folder) {
  SettingsFile(home_.IniPath()).WriteString("DATA", key, folder);
}

std::string SyncHarness::NewFolder(const std::string& name) {
  std::string path = home_.dir() + "/" + name;
  MakeDirs(path);
  return path;
}

RunConfig SyncHarness::NextRunConfig() const {
  // The settings file is read on every call, so a SetFolder between runs reaches the next run.
  // memory_ is a shared pointer, so runs share what they remember until NewProgramStart replaces
  // it.
  RunConfig config = ReadRunConfig(SettingsFile(home_.IniPath()), BaseUrl, DatabaseParams, tuning_);
  config.memory = memory_;
  config.surroundings = surroundings_;
  return config;
}

std::vector<std::string> SyncHarness::Run(bool* had_errors) {
  // A fresh observer per run is why Run returns only this run's lines.
  RecordingObserver observer;
  RunConfig config = NextRunConfig();
  if (before_run_) before_run_(config);
  TProcessa worker(observer, std::move(config));
  worker.Execute();
  if (had_errors) *had_errors = worker.HadErrors();
  last_stats_ = worker.Stats();
  last_summary_ = worker.Summary();
  return observer.Lines();
}

std::vector<RegisterRow> SyncHarness::Rows() const {
  if (store_) return store_->Rows();
  std::vector<RegisterRow> rows;
  sqlite3* db = nullptr;
  // The file is opened read-only, so a missing register gives no rows instead of creating the
  // file; the handle is closed even on failure.
  if (sqlite3_open_v2(register_path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "select path, hash from arquivos order by rowid", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                      reinterpret_cast<const char*>(sqlite3_column_text(st, 1))});
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

std::vector<std::string> SyncHarness::LogLinesWith(const std::string& needle) const {
  std::vector<std::string> out;
  for (const auto& line : home_.LogLines()) {
    // Only the message part is searched, so text in a line's prefix never matches.
    if (LogMessage(line).find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string LogMessage(const std::string& line) {
  static const std::string kMarker = "-mensagem: ";
  auto pos = line.find(kMarker);
  // For example, "x -mensagem: sent 3" gives "sent 3".
  return pos == std::string::npos ? "" : line.substr(pos + kMarker.size());
}

}  // namespace sz::test
