// The register on a PostgreSQL server shared by several machines.
//
// Every exchange with the server runs on libpq's non-blocking calls with a
// deadline of our own: the connection must be complete within the connect
// time-out, and a statement whose answer stops arriving for the stall
// time-out ends the connection. A stalled network or a frozen server thus
// ends in an error instead of a run that never finishes.
//
// Several agents deliver from the same folders: before an upload the agent
// takes a transaction-scoped advisory lock keyed by (route, fingerprint)
// without waiting, then asks for the row. The transaction stays open during
// the upload and ends with the insert's commit (or a rollback), which frees
// the lock. An agent that does not get the lock leaves the document for its
// next run; by then the row is there.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "config/errors.h"
#include "platform/platform.h"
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

class PgConnection final : public TConnection {
 public:
  PgConnection(const DatabaseSettings& params, const RegisterOptions& options)
      : stall_ms_(options.stall_timeout_ms) {
    const std::string port = params.Port.empty() ? "5432" : params.Port;
    const std::string connect_timeout = std::to_string(std::max(2, (options.connect_timeout_ms + 999) / 1000));
    // Server-side limits for this session: a statement that runs on (say,
    // waiting for a lock) ends, and a machine that vanishes mid-upload is
    // noticed by the server, so its lock is freed for the other agents.
    const std::string session = "-c statement_timeout=" + std::to_string(options.stall_timeout_ms) +
                                " -c tcp_keepalives_idle=60 -c tcp_keepalives_interval=10"
                                " -c tcp_keepalives_count=3";
    // Each setting is passed by itself: the values are never assembled into
    // a connection string, so none can add options of its own (expand_dbname
    // is off) and none (the password least of all) is ever part of a text
    // that could reach a message.
    const char* keys[] = {"host",     "port",           "dbname",          "user",
                          "password", "client_encoding", "connect_timeout", "application_name",
                          "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                          "options",  nullptr};
    const char* values[] = {params.Server.c_str(), port.c_str(), params.Database.c_str(), params.User.c_str(),
                            params.Password.c_str(), "UTF8", connect_timeout.c_str(), "SyncZelcora",
                            "1", "30", "10", "3",
                            session.c_str(), nullptr};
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
      state = PQconnectPoll(conn_);
    }
    if (PQsetnonblocking(conn_, 1) != 0) Unreachable(PQerrorMessage(conn_));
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
    // Both statements in one exchange; the key is a number made here. The
    // same answer says whether this login may insert the row: a register
    // that cannot record the portal's acceptance is refused before the
    // upload, or every run would upload the same documents again.
    Result locked = Exec("begin; select pg_try_advisory_xact_lock(" + std::to_string(LockKey(path, hash)) +
                             "), has_table_privilege('arquivos', 'insert')",
                         {}, /*simple=*/true, 2);
    in_claim_ = true;
    if (Value(locked.get(), 1) != "t") {
      Release();
      throw RegisterError("Register: this login may not insert into the table arquivos, nothing can be recorded");
    }
    if (Value(locked.get(), 0) != "t") {
      Release();
      return ClaimResult::kBusy;
    }
    // Asked after the lock was taken: a row committed by the agent that held
    // it before is seen.
    Result row = Exec("select 1 from arquivos where path = $1 and hash = $2 limit 1", {path, hash});
    if (PQntuples(row.get()) > 0) {
      Release();
      return ClaimResult::kSent;
    }
    return ClaimResult::kClaimed;
  }

  bool Insert(std::string_view path, std::string_view hash) override {
    bool duplicate = false;
    Exec("insert into arquivos (path, hash) values ($1, $2)", {path, hash}, false, 1, &duplicate);
    if (in_claim_) {
      Exec(duplicate ? "rollback" : "commit", {});
      in_claim_ = false;
    }
    return !duplicate;
  }

  void Release() noexcept override {
    if (!in_claim_) return;
    in_claim_ = false;
    try {
      Exec("rollback", {});
    } catch (...) {
      Close();  // closing ends the transaction and its lock as well
    }
  }

  bool Usable() const override { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

  bool Contains(std::string_view path, std::string_view hash) override {
    Result row = Exec("select 1 from arquivos where path = $1 and hash = $2 limit 1", {path, hash});
    return PQntuples(row.get()) > 0;
  }

  uint64_t Statements() const override { return statements_; }

 private:
  static std::string_view Value(const PGresult* r, int col) {
    if (PQntuples(r) < 1 || PQnfields(r) <= col) return {};
    return {PQgetvalue(r, 0, col), static_cast<size_t>(PQgetlength(r, 0, col))};
  }

  void Close() noexcept {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    in_claim_ = false;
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
  bool in_claim_ = false;
  uint64_t statements_ = 0;
};

}  // namespace

std::unique_ptr<TConnection> OpenPgRegister(const DatabaseSettings& params, const RegisterOptions& options) {
  return std::make_unique<PgConnection>(params, options);
}

}  // namespace sz
