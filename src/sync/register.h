// The register: the SQLite table `arquivos (path, hash)` that remembers which
// content was accepted by the portal under which route. Never created or
// altered here; rows are only inserted.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/settings.h"
#include "sync/folders.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sz {

// One register connection, built from the given connection settings. The driver id must be
// "SQLite" (any case); SERVER, PORT, USER and PASSWORD are accepted and unused.
// A relative DATABASE path is taken relative to the executable's folder.
// A locked database is waited for (busy time-out 10 s unless given).
inline constexpr int kRegisterBusyTimeoutMs = 10000;

class TConnection {
 public:
  // Opens the connection; throws Error with SQLite's message on failure.
  TConnection(const TDatabaseParams& params, bool hasTransaction, bool DataSource,
              int busy_timeout_ms = kRegisterBusyTimeoutMs);
  ~TConnection();  // Disponse
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  void Commit();
  void RoolbBack();

  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  bool hasTransaction_;
  [[maybe_unused]] bool DataSource_;
};

// The register as one run sees it. The rows of `arquivos` are read once, at
// the first question, into a compact set; a question the set answers "no" is
// asked again after reading the rows added since (by rowid), so the answer
// sees every row present at that moment, also rows written by another
// program. Rows deleted by another program are seen at the next run.
//
// One connection serves the whole run; it is opened on first use. After any
// error the connection and the set are dropped, so the next question opens
// and reads the register anew. Use from one thread.
//
// A register that cannot be written (a read-only file) is refused when it is
// first read, before anything is uploaded: the portal's acceptance could not
// be recorded. A register file removed or replaced while the connection was
// open fails the insert that noticed it, so no acceptance is recorded into a
// file nobody will read again; the document is offered again.
class TRunRegister {
 public:
  explicit TRunRegister(TDatabaseParams params, int busy_timeout_ms = kRegisterBusyTimeoutMs);
  ~TRunRegister();

  bool AlreadySent(const std::string& hash, DocumentCategory category);
  // Inserts the row (one committed statement) and remembers it.
  void Record(const std::string& hash, DocumentCategory category);

 private:
  struct Key {
    std::array<uint8_t, 21> bytes;  // route number, then the 20-byte digest
    bool operator==(const Key&) const = default;
    bool operator<(const Key& o) const { return bytes < o.bytes; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  static bool MakeKey(std::string_view route, std::string_view hash, Key& key);
  void Open();
  void EnsureLoaded();
  void ReadRowsAfter(int64_t rowid, bool initial);
  bool Contains(const Key& key) const;
  void Reset();
  void ThrowIfMoved() const;

  TDatabaseParams params_;
  int busy_timeout_ms_;
  std::unique_ptr<TConnection> connection_;
  bool loaded_ = false;
  int64_t last_rowid_ = 0;
  std::vector<Key> rows_;                   // read at the start, sorted
  std::unordered_set<Key, KeyHash> added_;  // read or written since
};

// "select 1 from arquivos where path = :path and hash = :hash"
bool FileAlreadySent(const TDatabaseParams& params, const std::string& hash, DocumentCategory category);
// "insert into arquivos (path, hash) values (:path, :hash)"
void RegisterSentFile(const TDatabaseParams& params, const std::string& hash, DocumentCategory category);

}  // namespace sz
