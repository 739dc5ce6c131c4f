#include "sync/register.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "config/errors.h"
#include "config/paths.h"

namespace sz {
namespace {

std::string DatabasePath(const TDatabaseParams& params) {
  const std::string& db = params.Database;
  if (db.empty() || db[0] == '/') return db;
  return ExecutableDir() + "/" + db;
}

[[noreturn]] void ThrowSqlite(sqlite3* db, const std::string& what) {
  std::string msg = what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  throw Error(msg);
}

class Statement {
 public:
  sqlite3_stmt* get() const { return stmt_; }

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

TConnection::TConnection(const TDatabaseParams& params, bool hasTransaction, bool DataSource,
                         int busy_timeout_ms)
    : hasTransaction_(hasTransaction), DataSource_(DataSource) {
  const std::string& driver = params.DriverID;
  if (sqlite3_stricmp(driver.c_str(), "SQLite") != 0) {
    throw Error("Register: unknown database driver \"" + driver + "\"");
  }
  std::string path = DatabasePath(params);
  // The register must already exist: never create a database file here.
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = "Register \"" + path + "\": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(msg);
  }
  sqlite3_busy_timeout(db_, busy_timeout_ms);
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

bool FileAlreadySent(const TDatabaseParams& params, const std::string& hash, DocumentCategory category) {
  TConnection connection(params, false, false);
  Statement st(connection.Handle(), "select 1 from arquivos where path = :path and hash = :hash");
  BindRouteAndHash(st, hash, category);
  return st.Step();
}

void RegisterSentFile(const TDatabaseParams& params, const std::string& hash, DocumentCategory category) {
  TConnection connection(params, false, false);
  Statement st(connection.Handle(), "insert into arquivos (path, hash) values (:path, :hash)");
  BindRouteAndHash(st, hash, category);
  st.Step();
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case never equals the fingerprints we write
}

}  // namespace

TRunRegister::TRunRegister(TDatabaseParams params, int busy_timeout_ms)
    : params_(std::move(params)), busy_timeout_ms_(busy_timeout_ms) {}
TRunRegister::~TRunRegister() = default;

size_t TRunRegister::KeyHash::operator()(const Key& k) const {
  size_t h;
  std::memcpy(&h, k.bytes.data() + 1, sizeof h);
  return h ^ k.bytes[0];
}

bool TRunRegister::MakeKey(std::string_view route, std::string_view hash, Key& key) {
  auto it = std::find(UploadRoutes.begin(), UploadRoutes.end(), route);
  if (it == UploadRoutes.end() || hash.size() != 40) return false;
  key.bytes[0] = static_cast<uint8_t>(it - UploadRoutes.begin());
  for (size_t i = 0; i < 20; ++i) {
    int hi = HexValue(hash[2 * i]), lo = HexValue(hash[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key.bytes[i + 1] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

void TRunRegister::Open() {
  connection_ = std::make_unique<TConnection>(params_, false, false, busy_timeout_ms_);
  // A register that cannot be written is refused before anything is
  // uploaded: the portal's acceptance could not be recorded, and every run
  // would upload the same documents again.
  if (sqlite3_db_readonly(connection_->Handle(), "main") == 1) {
    throw Error("Register \"" + DatabasePath(params_) + "\": the file is read-only, nothing can be recorded");
  }
  // Each accepted document is still one committed, synced statement, but the
  // journal file is kept between statements instead of being created and
  // deleted each time: the file-system work of a commit drops from ~10 ms to
  // ~1 ms here. The setting belongs to this connection only; neither the
  // table nor the database file's format changes.
  sqlite3_exec(connection_->Handle(), "pragma journal_mode = persist", nullptr, nullptr, nullptr);
}

void TRunRegister::Reset() {
  connection_.reset();
  loaded_ = false;
  last_rowid_ = 0;
  rows_.clear();
  rows_.shrink_to_fit();
  added_.clear();
}

void TRunRegister::ReadRowsAfter(int64_t rowid, bool initial) {
  Statement st(connection_->Handle(), "select rowid, path, hash from arquivos where rowid > :rowid order by rowid");
  sqlite3_bind_int64(st.get(), sqlite3_bind_parameter_index(st.get(), ":rowid"), rowid);
  while (st.Step()) {
    last_rowid_ = std::max<int64_t>(last_rowid_, sqlite3_column_int64(st.get(), 0));
    auto text = [&](int col) {
      const unsigned char* p = sqlite3_column_text(st.get(), col);
      return p ? std::string_view(reinterpret_cast<const char*>(p),
                                  static_cast<size_t>(sqlite3_column_bytes(st.get(), col)))
               : std::string_view();
    };
    Key key;
    if (!MakeKey(text(1), text(2), key)) continue;
    if (initial) rows_.push_back(key);
    else added_.insert(key);
  }
}

void TRunRegister::ThrowIfMoved() const {
  int moved = 0;
  if (sqlite3_file_control(connection_->Handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved) {
    throw Error("Register \"" + DatabasePath(params_) +
                "\": the file was removed or replaced while in use; the document was not recorded");
  }
}

void TRunRegister::EnsureLoaded() {
  if (loaded_) return;
  try {
    Open();
    ReadRowsAfter(0, true);
    std::sort(rows_.begin(), rows_.end());
    loaded_ = true;
  } catch (...) {
    Reset();
    throw;
  }
}

bool TRunRegister::Contains(const Key& key) const {
  return std::binary_search(rows_.begin(), rows_.end(), key) || added_.count(key) != 0;
}

bool TRunRegister::AlreadySent(const std::string& hash, DocumentCategory category) {
  Key key;
  if (!MakeKey(UploadRoutes.at(static_cast<size_t>(category)), hash, key)) {
    throw Error("Register: invalid fingerprint \"" + hash + "\"");
  }
  EnsureLoaded();
  if (Contains(key)) return true;
  try {
    ReadRowsAfter(last_rowid_, false);
  } catch (...) {
    Reset();
    throw;
  }
  return Contains(key);
}

void TRunRegister::Record(const std::string& hash, DocumentCategory category) {
  Key key;
  if (!MakeKey(UploadRoutes.at(static_cast<size_t>(category)), hash, key)) {
    throw Error("Register: invalid fingerprint \"" + hash + "\"");
  }
  try {
    if (!connection_) Open();
    // A row written into a file that was removed or replaced meanwhile is a
    // row nobody reads again. SQLite refuses to write such a file, with a
    // misleading "readonly" message; say what happened, and look again after
    // the insert for a change made while it ran.
    ThrowIfMoved();
    {
      Statement st(connection_->Handle(), "insert into arquivos (path, hash) values (:path, :hash)");
      BindRouteAndHash(st, hash, category);
      st.Step();
    }
    ThrowIfMoved();
  } catch (...) {
    Reset();
    throw;
  }
  added_.insert(key);
}

}  // namespace sz
