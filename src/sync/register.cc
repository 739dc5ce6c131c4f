#include "sync/register.h"

#include <sqlite3.h>
#include <strings.h>

#include "config/errors.h"
#include "config/paths.h"
#include "config/settings.h"

namespace sz {
namespace {

constexpr int kBusyTimeoutMs = 10000;

std::string DatabasePath() {
  const std::string& db = DatabaseParams.Database;
  if (db.empty() || db[0] == '/') return db;
  return ExecutableDir() + "/" + db;
}

[[noreturn]] void ThrowSqlite(sqlite3* db, const std::string& what) {
  std::string msg = what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  throw Error(msg);
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) ThrowSqlite(db, "Register");
  }
  ~Statement() { sqlite3_finalize(stmt_); }

  void Bind(const char* name, std::string_view value) {
    int index = sqlite3_bind_parameter_index(stmt_, name);
    if (index == 0 || sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                                        SQLITE_TRANSIENT) != SQLITE_OK) {
      ThrowSqlite(db_, "Register");
    }
  }
  // True when a row came back.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    ThrowSqlite(db_, "Register");
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void BindRouteAndHash(Statement& st, const std::string& hash, DocumentCategory category) {
  st.Bind(":path", UploadRoutes.at(static_cast<size_t>(category)));
  st.Bind(":hash", hash);
}

}  // namespace

TConnection::TConnection(bool hasTransaction, bool DataSource)
    : hasTransaction_(hasTransaction), DataSource_(DataSource) {
  const std::string& driver = DatabaseParams.DriverID;
  if (strcasecmp(driver.c_str(), "SQLite") != 0) {
    throw Error("Register: unknown database driver \"" + driver + "\"");
  }
  std::string path = DatabasePath();
  // The register must already exist: never create a database file here.
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = "Register \"" + path + "\": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(msg);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (hasTransaction_ && sqlite3_exec(db_, "begin", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string msg = std::string("Register: ") + sqlite3_errmsg(db_);
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(msg);
  }
}

TConnection::~TConnection() {
  if (hasTransaction_ && db_ && !sqlite3_get_autocommit(db_)) {
    sqlite3_exec(db_, "rollback", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db_);
}

void TConnection::Commit() {
  if (hasTransaction_ && sqlite3_exec(db_, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) {
    ThrowSqlite(db_, "Register");
  }
}

void TConnection::RoolbBack() {
  if (hasTransaction_) sqlite3_exec(db_, "rollback", nullptr, nullptr, nullptr);
}

bool FileAlreadySent(const std::string& hash, DocumentCategory category) {
  TConnection connection(false, false);
  Statement st(connection.Handle(), "select 1 from arquivos where path = :path and hash = :hash");
  BindRouteAndHash(st, hash, category);
  return st.Step();
}

void RegisterSentFile(const std::string& hash, DocumentCategory category) {
  TConnection connection(false, false);
  Statement st(connection.Handle(), "insert into arquivos (path, hash) values (:path, :hash)");
  BindRouteAndHash(st, hash, category);
  st.Step();
}

}  // namespace sz
