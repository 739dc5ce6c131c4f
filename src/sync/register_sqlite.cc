// The register in an SQLite file beside the program.
#include <sqlite3.h>

#include <algorithm>

#include "config/errors.h"
#include "config/paths.h"
#include "sync/register.h"

namespace sz {
namespace {

[[noreturn]] void ThrowSqlite(sqlite3* db, const std::string& what) {
  std::string msg = what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  throw RegisterError(msg);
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
  std::string_view Text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string_view();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The file may be locked by another program on this machine; that is waited
// for. Several programs on this machine are kept apart by the file's own
// locks, so a claim holds nothing: the "not sent" answer comes from the rows
// added since the last read.
class SqliteConnection final : public TConnection {
 public:
  SqliteConnection(std::string path, int busy_timeout_ms) : path_(std::move(path)) {
    // The register must already exist: never create a database file here.
    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = "Register \"" + path_ + "\": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
      sqlite3_close(db_);
      db_ = nullptr;
      throw RegisterError(msg);
    }
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    // A register that cannot be written is refused before anything is
    // uploaded: the portal's acceptance could not be recorded, and every run
    // would upload the same documents again.
    if (sqlite3_db_readonly(db_, "main") == 1) {
      sqlite3_close(db_);
      db_ = nullptr;
      throw RegisterError("Register \"" + path_ + "\": the file is read-only, nothing can be recorded");
    }
    // Each accepted document is still one committed, synced statement, but the
    // journal file is kept between statements instead of being created and
    // deleted each time: the file-system work of a commit drops from ~10 ms to
    // ~1 ms here. The setting belongs to this connection only; neither the
    // table nor the database file's format changes.
    sqlite3_exec(db_, "pragma journal_mode = persist", nullptr, nullptr, nullptr);
  }
  ~SqliteConnection() override { sqlite3_close(db_); }

  void ReadRows(const RowSink& sink) override {
    Statement st(db_, "select rowid, path, hash from arquivos where rowid > :rowid order by rowid");
    sqlite3_bind_int64(st.get(), sqlite3_bind_parameter_index(st.get(), ":rowid"), last_rowid_);
    ++statements_;
    while (st.Step()) {
      last_rowid_ = std::max<int64_t>(last_rowid_, sqlite3_column_int64(st.get(), 0));
      sink(st.Text(1), st.Text(2));
    }
  }

  ClaimResult Claim(std::string_view path, std::string_view hash, const RowSink& seen) override {
    bool found = false;
    ReadRows([&](std::string_view p, std::string_view h) {
      if (p == path && h == hash) found = true;
      seen(p, h);
    });
    return found ? ClaimResult::kSent : ClaimResult::kClaimed;
  }

  bool Insert(std::string_view path, std::string_view hash) override {
    // A row written into a file that was removed or replaced meanwhile is a
    // row nobody reads again. SQLite refuses to write such a file, with a
    // misleading "readonly" message; say what happened, and look again after
    // the insert for a change made while it ran.
    ThrowIfMoved();
    {
      Statement st(db_, "insert into arquivos (path, hash) values (:path, :hash)");
      st.Bind(":path", path);
      st.Bind(":hash", hash);
      ++statements_;
      st.Step();
    }
    ThrowIfMoved();
    return true;
  }

  void Release() noexcept override {}
  bool Usable() const override { return true; }

  bool Contains(std::string_view path, std::string_view hash) override {
    Statement st(db_, "select 1 from arquivos where path = :path and hash = :hash");
    st.Bind(":path", path);
    st.Bind(":hash", hash);
    ++statements_;
    return st.Step();
  }

  uint64_t Statements() const override { return statements_; }

 private:
  void ThrowIfMoved() const {
    int moved = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved) {
      throw RegisterError("Register \"" + path_ +
                  "\": the file was removed or replaced while in use; the document was not recorded");
    }
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  int64_t last_rowid_ = 0;
  uint64_t statements_ = 0;
};

}  // namespace

std::string SqliteRegisterFile(const DatabaseSettings& params) {
  return BesideExecutable(params.Database);
}

std::unique_ptr<TConnection> OpenSqliteRegister(const DatabaseSettings& params, const RegisterOptions& options) {
  // SERVER, PORT, USER and PASSWORD mean nothing to an SQLite file.
  return std::make_unique<SqliteConnection>(SqliteRegisterFile(params), options.busy_timeout_ms);
}

}  // namespace sz
