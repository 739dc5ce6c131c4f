// The register: the table `arquivos (path, hash)` that remembers which content
// was accepted by the portal under which route. Never created or altered
// here; rows are only inserted.
//
// The register lives in an SQLite file beside the program (DRIVERID=SQLite,
// the default) or on a PostgreSQL server shared by several machines
// (DRIVERID=PG). TConnection is the seam between the two; nothing above it
// knows which one it talks to.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/errors.h"
#include "config/settings.h"
#include "sync/confirmed_rows.h"
#include "sync/folders.h"

namespace sz {

// A locked SQLite register is waited for this long.
inline constexpr int kRegisterBusyTimeoutMs = 10000;
// A database server that does not complete the connection within this time,
// or stays silent this long in the middle of an answer, is given up on.
inline constexpr int kRegisterConnectTimeoutMs = 10000;
inline constexpr int kRegisterStallTimeoutMs = 30000;

struct RegisterOptions {
  int busy_timeout_ms = kRegisterBusyTimeoutMs;        // SQLite
  int connect_timeout_ms = kRegisterConnectTimeoutMs;  // database server
  int stall_timeout_ms = kRegisterStallTimeoutMs;      // database server
  // A register on a database server: the file that keeps the rows it
  // confirmed at earlier runs (ConfirmedRows); "" keeps none.
  std::string confirmed_rows_file{};
  // Seconds since the epoch, for dating those rows; empty: the system's
  // clock.
  std::function<int64_t()> clock{};
};

// Most rows (route, fingerprint) asked about in one statement.
inline constexpr size_t kRowsPerQuestion = 500;

// A failure of the register (kind kRegister).
inline Error RegisterError(const std::string& text) { return Error(text, ErrorKind::kRegister); }

// The register could not be reached at all (server down or silent, login
// refused, unknown driver; kind kRegisterUnreachable): asking again within
// the same run would only wait again for the same answer.
inline Error RegisterUnreachable(const std::string& text) { return Error(text, ErrorKind::kRegisterUnreachable); }

// The register can be read but takes no rows (kind kRegisterCannotRecord):
// found when the connection is opened, before any upload.
inline Error RegisterCannotRecord(const std::string& text) { return Error(text, ErrorKind::kRegisterCannotRecord); }

// What the register says about a document right before its upload.
enum class ClaimResult {
  kSent,     // a row exists: it was delivered
  kBusy,     // another agent is delivering it at this moment: leave it for the next run
  kClaimed,  // not delivered; this connection holds the document until Insert or Release
};

// Receives rows (path, hash) as they are read; the views live for the call.
using RowSink = std::function<void(std::string_view path, std::string_view hash)>;

// One open register connection. Use from one thread. Every method throws
// Error with the database's message; after an error the connection may be
// unusable and should be dropped.
class TConnection {
 public:
  // Opens the register that `params` names. DRIVERID "SQLite" (any case): the
  // file DATABASE, relative to the executable's folder unless absolute; it
  // must exist and be writable. DRIVERID "PG": SERVER (host; empty: the local
  // socket), PORT (empty: 5432), DATABASE, USER, PASSWORD. Any other id is
  // refused naming the ids supported. Throws RegisterUnreachable when the
  // register cannot be opened, RegisterCannotRecord when it could not take
  // a row (a read-only server or database, a login without `insert`). A
  // server's password goes only inside TLS or as a SCRAM exchange unless
  // params.UnprotectedConnection; a server asking for it otherwise is
  // refused (RegisterUnreachable) before it is sent.
  static std::unique_ptr<TConnection> Open(const DatabaseSettings& params, const RegisterOptions& options = {});
  // The driver ids this build supports, for messages: "SQLite, PG".
  static std::string SupportedDrivers();

  virtual ~TConnection() = default;

  // Streams every row of the table to `sink`. SQLite: a later call streams
  // only the rows added since the previous one.
  virtual void ReadRows(const RowSink& sink) = 0;

  // Asks the register about (path, hash) right before an upload. A server
  // register serialises agents per document: the document is held (a
  // session-level advisory lock, with no transaction open) from kClaimed
  // until Insert or Release, and on every other answer or error it is not
  // held. Rows met on the way that answer other questions may be passed to
  // `seen`.
  virtual ClaimResult Claim(std::string_view path, std::string_view hash, const RowSink& seen) = 0;

  // Records the row, committed, and then ends a claim (also when it throws).
  // Returns false when the row was not added because another agent had
  // recorded it (a unique index said so): not an error, the document is
  // delivered.
  virtual bool Insert(std::string_view path, std::string_view hash) = 0;

  // Ends a claim without a row (the upload was refused or failed). Never
  // throws; a connection that cannot end it is closed, which ends it too, and
  // reports false from Usable().
  virtual void Release() noexcept = 0;
  virtual bool Usable() const = 0;
  // True when this connection reaches a server over the network without TLS
  // because the settings allow it (CONEXAO_SEM_PROTECAO).
  virtual bool Unprotected() const { return false; }

  // "select 1 from arquivos where path = :path and hash = :hash"
  virtual bool Contains(std::string_view path, std::string_view hash) = 0;

  // Passes to `sink` the rows (path, h) the table holds for h among
  // `hashes`. A server register asks in one statement over the unique
  // index; the default asks Contains for each.
  virtual void Present(std::string_view path, const std::vector<std::string>& hashes, const RowSink& sink);

  // Statements sent to the database since the connection was opened
  // (the connection's own set-up excluded), for measurements.
  virtual uint64_t Statements() const = 0;
};

// The register as one run sees it.
//
// An SQLite register: the rows of `arquivos` are read once, at the first
// question, into a compact set; a document the set does not hold is asked
// about again right before its upload (Claim), so the answer sees every row
// present at that moment, also rows written by another program. Rows
// deleted by another program are seen at the next run. The file is local:
// reading it costs about what reading a copy of it would.
//
// A register on a database server is never read whole. What it confirmed at
// earlier runs is kept on this machine (ConfirmedRows, tied to the server,
// port, database and login) and trusted for a while; rows not known so are
// asked about by point questions over the unique index, a few hundred per
// statement (Ask), or one by one right before an upload (Claim). A run over
// documents the register confirmed lately asks it nothing. A row deleted on
// the server is seen once its confirmation runs out (kConfirmationTrust).
//
// One connection serves the whole run; it is opened on first use. After any
// error the connection and the set are dropped, so the next question opens
// and reads the register anew, except when the register could not be reached
// at all or cannot record rows: then every later question of the run fails
// at once with the same message. Use from one thread.
class RunRegister {
 public:
  RunRegister(DatabaseSettings params, RegisterOptions options);
  ~RunRegister();

  // Whether the document is to be uploaded now (kClaimed: it is not
  // delivered and no other agent is delivering it). This register then
  // holds the document until Record or Release (or the next Claim).
  ClaimResult Claim(const std::string& hash, DocumentCategory category);
  // Inserts the row (one committed statement) and remembers it.
  void Record(const std::string& hash, DocumentCategory category);
  // Gives up the document held since Claim, if any; never throws.
  void Release() noexcept;

  // True when a Claim gives up the document held before it (a register on a
  // database server holds one document per connection): Claim, Record and
  // Release must then follow one another document by document. An SQLite
  // register holds nothing between Claim and Record.
  bool HoldsOneDocumentAtATime() const;

  // True when the register is on a database server (see above).
  bool OnServer() const;

  // What the run knows about a row without asking the register: kSent when
  // the register confirmed it in this run or lately (see above), kAbsent
  // when the register said in this run that it did not hold it (it is
  // asked again by Claim all the same).
  enum class Known { kSent, kAbsent, kUnknown };
  Known Knows(const std::string& hash, DocumentCategory category);
  // Asks a register on a server about these rows, kRowsPerQuestion per
  // statement; afterwards Knows answers kSent or kAbsent for each.
  void Ask(const std::vector<std::pair<std::string, DocumentCategory>>& rows);
  // Keeps what the register confirmed in this run for the next runs; with
  // `prune`, forgets the rows this run did not meet. Returns false when the
  // file could not be written (ConfirmedProblem says why).
  bool SaveConfirmed(bool prune);
  // Why the file of confirmed rows could not be read or written, or "".
  std::string ConfirmedProblem() const;

  // Statements sent by the connections of this run.
  uint64_t Statements() const;
  // True when a connection of this run was unprotected (see
  // TConnection::Unprotected).
  bool Unprotected() const { return unprotected_; }

 private:
  using Key = RowKey;
  static Key KeyOf(const std::string& hash, DocumentCategory category);
  void EnsureOpen();
  void EnsureLoaded();
  bool Contains(const Key& key) const;
  // The register holds the row: remembered for this run and the next ones.
  void Confirmed(const Key& key);
  void Reset();

  DatabaseSettings params_;
  RegisterOptions options_;
  std::unique_ptr<TConnection> connection_;
  // Set when the register could not be reached in this run, or cannot
  // record: every later question fails at once with the same error.
  std::string unreachable_;
  ErrorKind unreachable_kind_ = ErrorKind::kRegisterUnreachable;
  bool unprotected_ = false;
  bool loaded_ = false;
  uint64_t statements_closed_ = 0;           // of connections already dropped
  std::vector<Key> rows_;                      // read at the start, sorted (SQLite)
  std::unordered_set<Key, RowKeyHash> added_;  // read, confirmed or written since
  std::unordered_set<Key, RowKeyHash> absent_; // asked about in this run, not there
  std::unique_ptr<ConfirmedRows> confirmed_;   // a server register's, when kept
};

// What names a register for the rows it confirmed (ConfirmedRows): the
// driver, server, port, database and login; "" for an SQLite register.
std::string RegisterIdentity(const DatabaseSettings& params);

// The two implementations behind TConnection::Open.
std::unique_ptr<TConnection> OpenSqliteRegister(const DatabaseSettings& params, const RegisterOptions& options);
// The SQLite register's file: DATABASE, relative to the executable's folder
// unless absolute.
std::string SqliteRegisterFile(const DatabaseSettings& params);
// The file a run locks so that no two copies of the program deliver from the
// same register at once: the SQLite register's file itself (see
// platform::FileIdentityLock), so that every name of it (a symbolic or hard
// link from another installation) shares one lock; "" for a register on a
// server (it holds each document itself) or none configured.
//
// Why the file itself and not a lock file beside it: a lock file can only be
// found by a name, and two hard links in two folders have no name in common,
// not even after every link is resolved; the file's identity (device and
// inode, Windows' file ID) is the one thing they share, and a lock on the
// file is keyed by exactly that. It also needs nothing created beside the
// register (nothing that cannot be made, or that someone else could make
// first and hold), and only who may write the register can hold it.
std::string RunLockFile(const DatabaseSettings& params);
std::unique_ptr<TConnection> OpenPgRegister(const DatabaseSettings& params, const RegisterOptions& options);

// What the bytes a database server sent before authentication ask of the
// client: kRefuse (with what was asked) when they hold a request for the
// password in clear or as an MD5 hash, or anything that is not a message of
// that phase; kMore when a message is not complete yet; kSafe otherwise.
struct AuthLook {
  enum Verdict { kSafe, kMore, kRefuse } verdict;
  std::string what;
};
AuthLook LookAtAuthRequests(std::string_view bytes);

}  // namespace sz
