// The register on a PostgreSQL server shared by several machines.
//
// Every exchange with the server runs on libpq's non-blocking calls with a
// deadline of our own: the connection must be complete within the connect
// time-out, and a statement whose answer stops arriving for the stall
// time-out ends the connection. A stalled network or a frozen server thus
// ends in an error instead of a run that never finishes.
//
// Several agents deliver from the same folders: before an upload the agent
// takes a session-level advisory lock keyed by (route, fingerprint) without
// waiting, then asks for the row. No transaction is open while the document
// travels: each statement commits by itself, so no server limit on idle
// transactions can end the session mid-upload. The lock is given back right
// after the insert has committed (or when the upload is given up); a session
// that is lost gives it back on the server. An agent that does not get the
// lock leaves the document for its next run; by then the row is there.
//
// The password goes to the server only inside TLS or as a SCRAM exchange
// (which never shows it), unless the settings allow an unprotected
// connection: before libpq reads the server's authentication request on a
// connection without TLS, the waiting bytes are looked at, and a request
// for the password in clear or as an MD5 hash ends the attempt unanswered.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "config/errors.h"
#include "platform/net.h"
#include "sync/register.h"

namespace sz {
namespace {

using Clock = std::chrono::steady_clock;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// libpq's messages span lines ("...failed: Connection refused\n\tIs the
// server running..."); one event is one line.
std::string OneLine(const char* text) {
  std::string out;
  bool space = false;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '\n' || *p == '\r' || *p == '\t' || *p == ' ') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += *p;
  }
  return out;
}

// The advisory lock's key for (route, fingerprint): FNV-1a (64 bits) of the
// route, one zero byte and the fingerprint. Every agent computes the same.
int64_t LockKey(std::string_view path, std::string_view hash) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (char c : path) mix(static_cast<unsigned char>(c));
  mix(0);
  for (char c : hash) mix(static_cast<unsigned char>(c));
  return static_cast<int64_t>(h);
}

std::string Seconds(int ms) { return std::to_string((ms + 999) / 1000) + " s"; }

uint32_t BigEndian32(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

}  // namespace

// What the server's messages waiting before authentication ask of us: read
// as far as they go, stopping at the first that settles the matter.
AuthLook LookAtAuthRequests(std::string_view bytes) {
  // The longest message of this phase we wait for in whole; any message of
  // the server's before authentication is far shorter.
  constexpr uint32_t kLongest = 30000;
  for (size_t at = 0; at < bytes.size();) {
    const size_t left = bytes.size() - at;
    if (left < 5) return {AuthLook::kMore, ""};
    const char type = bytes[at];
    const uint32_t length = BigEndian32(bytes, at + 1);  // counts itself, not the type
    if (length < 4 || length > kLongest) return {AuthLook::kRefuse, "a malformed message"};
    if (type == 'R') {
      if (length < 8) return {AuthLook::kRefuse, "a malformed message"};
      if (left < 9) return {AuthLook::kMore, ""};
      switch (BigEndian32(bytes, at + 5)) {
        case 0:  // authenticated: what follows belongs to the session
          return {AuthLook::kSafe, ""};
        case 3:
          return {AuthLook::kRefuse, "the password in clear"};
        case 5:
          return {AuthLook::kRefuse, "the password as an MD5 hash"};
        default:  // SCRAM and the methods that use no password
          break;
      }
    } else if (type != 'E' && type != 'v') {
      // Not a message of this phase, or the middle of one: nothing is
      // passed on that cannot be read.
      return {AuthLook::kRefuse, "an unexpected message"};
    }
    // Each message is passed on whole, so that the library never holds part
    // of one and the next look starts where a message starts.
    if (left < 1 + size_t{length}) return {AuthLook::kMore, ""};
    if (type == 'E') return {AuthLook::kSafe, ""};  // the server ends the attempt
    at += 1 + size_t{length};
  }
  return {AuthLook::kSafe, ""};
}

namespace {

class PgConnection final : public TConnection {
 public:
  PgConnection(const DatabaseSettings& params, const RegisterOptions& options)
      : stall_ms_(options.stall_timeout_ms), allow_unprotected_(params.UnprotectedConnection) {
    const std::string port = params.Port.empty() ? "5432" : params.Port;
    const std::string connect_timeout = std::to_string(std::max(2, (options.connect_timeout_ms + 999) / 1000));
    // Each setting is passed by itself: the values are never assembled into
    // a connection string, so none can add options of its own (expand_dbname
    // is off) and none (the password least of all) is ever part of a text
    // that could reach a message. The client's TCP keep-alives notice a
    // server that vanished while a document travels.
    const char* keys[] = {"host",     "port",           "dbname",          "user",
                          "password", "client_encoding", "connect_timeout", "application_name",
                          "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                          nullptr};
    const char* values[] = {params.Server.c_str(), port.c_str(), params.Database.c_str(), params.User.c_str(),
                            params.Password.c_str(), "UTF8", connect_timeout.c_str(), "SyncZelcora",
                            "1", "30", "10", "3",
                            nullptr};
    conn_ = PQconnectStartParams(keys, values, /*expand_dbname=*/0);
    if (!conn_) throw RegisterUnreachable("Register: out of memory");
    if (PQstatus(conn_) == CONNECTION_BAD) Unreachable(PQerrorMessage(conn_));

    const auto deadline = Clock::now() + std::chrono::milliseconds(options.connect_timeout_ms);
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
      if (state == PGRES_POLLING_FAILED) Unreachable(PQerrorMessage(conn_));
      if (!Wait(state == PGRES_POLLING_READING, state != PGRES_POLLING_READING, deadline)) {
        Unreachable("the database server did not answer within " + Seconds(options.connect_timeout_ms));
      }
      if (state == PGRES_POLLING_READING && !AuthRequestMayBeRead()) continue;
      state = PQconnectPoll(conn_);
    }
    unprotected_ = allow_unprotected_ && !Local() && !PQsslInUse(conn_) && !PQgssEncInUse(conn_);
    if (PQsetnonblocking(conn_, 1) != 0) Unreachable(PQerrorMessage(conn_));
    try {
      SetUpSession(options);
    } catch (...) {
      Close();
      throw;
    }
  }

  ~PgConnection() override { Close(); }

  void ReadRows(const RowSink& sink) override {
    // One statement, its rows streamed one at a time: the client never holds
    // the whole table.
    Send("select path, hash from arquivos", {}, false, 1, /*row_by_row=*/true);
    Result error;
    while (Result r = Next()) {
      switch (PQresultStatus(r.get())) {
        case PGRES_SINGLE_TUPLE:
          if (!error) sink(Value(r.get(), 0), Value(r.get(), 1));
          break;
        case PGRES_TUPLES_OK:
          break;
        default:
          if (!error) error = std::move(r);
      }
    }
    if (error) ThrowResult(error.get());
  }

  ClaimResult Claim(std::string_view path, std::string_view hash, const RowSink&) override {
    Release();
    const std::string key = std::to_string(LockKey(path, hash));
    Result locked = Exec("select pg_try_advisory_lock($1::bigint)", {key});
    if (Value(locked.get(), 0) != "t") return ClaimResult::kBusy;
    held_key_ = key;
    // Asked after the lock was taken, in a statement of its own: a row the
    // agent that held the lock before committed is seen.
    try {
      if (Contains(path, hash)) {
        Release();
        return ClaimResult::kSent;
      }
    } catch (...) {
      Release();
      throw;
    }
    return ClaimResult::kClaimed;
  }

  bool Insert(std::string_view path, std::string_view hash) override {
    bool duplicate = false;
    try {
      // Committed by itself; the lock is given back only after the commit,
      // so the next agent to take it sees the row.
      Exec("insert into arquivos (path, hash) values ($1, $2)", {path, hash}, false, 1, &duplicate);
    } catch (...) {
      Release();
      throw;
    }
    Release();
    return !duplicate;
  }

  void Release() noexcept override {
    if (held_key_.empty()) return;
    const std::string key = std::exchange(held_key_, {});
    try {
      Exec("select pg_advisory_unlock($1::bigint)", {key});
    } catch (...) {
      Close();  // a session that ends gives back its locks as well
    }
  }

  bool Usable() const override { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

  bool Unprotected() const override { return unprotected_; }

  bool Contains(std::string_view path, std::string_view hash) override {
    Result row = Exec("select 1 from arquivos where path = $1 and hash = $2 limit 1", {path, hash});
    return PQntuples(row.get()) > 0;
  }

  // One statement over the unique index (path, hash): path equal, hash
  // among an array. The fingerprints were checked to be hex digits.
  void Present(std::string_view path, const std::vector<std::string>& hashes, const RowSink& sink) override {
    if (hashes.empty()) return;
    std::string array = "{";
    for (const std::string& hash : hashes) array += (array.size() > 1 ? "," : "") + hash;
    array += '}';
    Result rows = Exec("select hash from arquivos where path = $1 and hash = any($2::text[])", {path, array});
    for (int i = 0; i < PQntuples(rows.get()); ++i) {
      sink(path, std::string_view(PQgetvalue(rows.get(), i, 0), static_cast<size_t>(PQgetlength(rows.get(), i, 0))));
    }
  }

  uint64_t Statements() const override { return statements_; }

 private:
  static std::string_view Value(const PGresult* r, int col) {
    if (PQntuples(r) < 1 || PQnfields(r) <= col) return {};
    return {PQgetvalue(r, 0, col), static_cast<size_t>(PQgetlength(r, 0, col))};
  }

  // The session's own limits, whatever the server's defaults (a managed
  // server or a pooler often ends idle sessions within minutes, shorter than
  // one upload): a statement, or a wait for a lock, ends after the stall
  // time-out; no transaction is ever left open, and should one be, the
  // server ends it; a session idle while a document travels is kept; the
  // server's TCP keep-alives notice a machine that vanished, so its lock is
  // freed for the other agents within about 90 s. The same exchange asks
  // whether rows can be recorded: a register that cannot take them is
  // refused before any upload, or every run would deliver the same
  // documents again.
  void SetUpSession(const RegisterOptions& options) {
    // One statement, set_config being SET as a function.
    const std::string limit = std::to_string(options.stall_timeout_ms);
    std::string sql = "select current_setting('transaction_read_only'), pg_is_in_recovery(), "
                      "has_table_privilege('arquivos', 'insert'), "
                      "set_config('statement_timeout', $1, false), set_config('lock_timeout', $1, false), "
                      "set_config('idle_in_transaction_session_timeout', $1, false), "
                      "set_config('tcp_keepalives_idle', '60', false), "
                      "set_config('tcp_keepalives_interval', '10', false), "
                      "set_config('tcp_keepalives_count', '3', false)";
    if (PQserverVersion(conn_) >= 140000) sql += ", set_config('idle_session_timeout', '0', false)";
    Result answer = Exec(sql, {limit}, /*simple=*/false, /*statements=*/0);
    if (Value(answer.get(), 0) != "off") {
      throw RegisterCannotRecord(std::string("Register: the database server takes no writes (") +
                                 (Value(answer.get(), 1) == "t" ? "a standby server, in recovery"
                                                                : "transactions are read-only") +
                                 "), nothing can be recorded");
    }
    if (Value(answer.get(), 2) != "t") {
      throw RegisterCannotRecord("Register: this login may not insert into the table arquivos, nothing can be recorded");
    }
  }

  // A connection over the machine's own socket, where no password travels.
  bool Local() const {
    const char* host = PQhost(conn_);
    return host && (host[0] == '/' || host[0] == '@');
  }

  // Before libpq reads what the server sent while it waits for the server's
  // authentication request: false when more must arrive before it can be
  // judged. A request for the password in clear or as an MD5 hash over a
  // connection without TLS ends the attempt before the password is sent.
  bool AuthRequestMayBeRead() {
    if (allow_unprotected_ || PQstatus(conn_) != CONNECTION_AWAITING_RESPONSE || PQsslInUse(conn_) ||
        PQgssEncInUse(conn_) || Local()) {
      return true;
    }
    char buf[32768];
    const long n = platform::PeekSocket(PQsocket(conn_), buf, sizeof buf);
    if (n <= 0) return true;  // closed or failed: libpq says so
    const AuthLook look = LookAtAuthRequests(std::string_view(buf, static_cast<size_t>(n)));
    switch (look.verdict) {
      case AuthLook::kSafe:
        return true;
      case AuthLook::kMore:
        // The rest is on its way; the socket stays readable meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return false;
      case AuthLook::kRefuse:
        break;
    }
    Unreachable("the database server asked for " + look.what +
                " over a connection without TLS; the password was not sent. Turn on TLS on the server, or, on a "
                "trusted network, allow it with CONEXAO_SEM_PROTECAO=1 in [BANCO]");
  }

  void Close() noexcept {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    held_key_.clear();
  }

  [[noreturn]] void Unreachable(const std::string& why) {
    std::string msg = "Register: " + OneLine(why.c_str());
    Close();
    throw RegisterUnreachable(msg);
  }

  [[noreturn]] void Fail(const char* why) { throw RegisterError("Register: " + OneLine(why)); }

  [[noreturn]] void Stalled() {
    Close();
    throw RegisterError("Register: the database server stopped answering for " + Seconds(stall_ms_) +
                "; the connection was closed");
  }

  [[noreturn]] static void ThrowResult(const PGresult* r) {
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    throw RegisterError("Register: " + OneLine(primary ? primary : PQresultErrorMessage(r)));
  }

  // Waits until the socket is ready or the deadline passes.
  bool Wait(bool read, bool write, Clock::time_point deadline) {
    const int socket = PQsocket(conn_);
    if (socket < 0) return true;  // libpq reports the error itself
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 && platform::WaitForSocket(socket, read, write, static_cast<int>(left));
  }

  Clock::time_point StallDeadline() const { return Clock::now() + std::chrono::milliseconds(stall_ms_); }

  // Sends a statement (or, simple, several in one text without parameters);
  // row_by_row asks for its rows one result at a time.
  void Send(const std::string& sql, std::initializer_list<std::string_view> params, bool simple = false,
            int statements = 1, bool row_by_row = false) {
    if (!conn_) throw RegisterError("Register: the connection to the database server was closed");
    int sent;
    if (simple) {
      sent = PQsendQuery(conn_, sql.c_str());
    } else {
      std::vector<std::string> texts(params.begin(), params.end());
      std::vector<const char*> values;
      for (const auto& t : texts) values.push_back(t.c_str());
      sent = PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
    }
    if (!sent) Fail(PQerrorMessage(conn_));
    // Before anything else happens on the connection, as libpq requires.
    if (row_by_row && !PQsetSingleRowMode(conn_)) Fail(PQerrorMessage(conn_));
    statements_ += static_cast<uint64_t>(statements);
    auto deadline = StallDeadline();
    for (;;) {
      int rc = PQflush(conn_);
      if (rc == 0) return;
      if (rc < 0) Fail(PQerrorMessage(conn_));
      if (!Wait(true, true, deadline)) Stalled();
      if (!PQconsumeInput(conn_)) Fail(PQerrorMessage(conn_));
    }
  }

  // The next result of the statement sent, or null when all are in.
  Result Next() {
    auto deadline = StallDeadline();
    while (PQisBusy(conn_)) {
      if (!Wait(true, false, deadline)) Stalled();
      if (!PQconsumeInput(conn_)) Fail(PQerrorMessage(conn_));
      deadline = StallDeadline();
    }
    return Result(PQgetResult(conn_));
  }

  // Runs a statement (or, simple, several in one text) to its end and
  // returns the last result. An error whose SQLSTATE is unique_violation
  // sets *duplicate when given instead of raising.
  Result Exec(const std::string& sql, std::initializer_list<std::string_view> params, bool simple = false,
              int statements = 1, bool* duplicate = nullptr) {
    Send(sql, params, simple, statements);
    Result last, error;
    while (Result r = Next()) {
      ExecStatusType status = PQresultStatus(r.get());
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        last = std::move(r);
      } else if (!error) {
        error = std::move(r);
      }
    }
    if (error) {
      const char* state = PQresultErrorField(error.get(), PG_DIAG_SQLSTATE);
      if (duplicate && state && std::string_view(state) == "23505") {
        *duplicate = true;
        return error;
      }
      ThrowResult(error.get());
    }
    if (!last) Fail(PQerrorMessage(conn_));
    return last;
  }

  PGconn* conn_ = nullptr;
  int stall_ms_;
  bool allow_unprotected_;
  bool unprotected_ = false;
  std::string held_key_;  // the lock held, empty when none
  uint64_t statements_ = 0;
};

}  // namespace

std::unique_ptr<TConnection> OpenPgRegister(const DatabaseSettings& params, const RegisterOptions& options) {
  return std::make_unique<PgConnection>(params, options);
}

}  // namespace sz
