/*
 * Opens the register through the driver the settings name and keeps what one run learns about its
 * rows. TConnection::Open dispatches on DRIVERID, ignoring case. RunRegister keys each row by
 * route and fingerprint and opens one connection lazily. It remembers answers in rows_ (an SQLite
 * table read whole and sorted), added_ (rows read, confirmed or written) and absent_ (rows said to
 * be missing). A failure in a load, question, claim or insert drops the connection and these sets
 * through Reset. An unreachable or cannot-record error is kept, so later calls rethrow it without
 * reconnecting.
 */
#include "sync/register.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "config/errors.h"
#include "sync/fingerprint_cache.h"

namespace sz {

// The list follows the build flag, so messages name only the drivers compiled in.
std::string TConnection::SupportedDrivers() {
#ifdef SZ_WITH_POSTGRESQL
  return "SQLite, PG";
#else
  return "SQLite";
#endif
}

namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  // Each character is cast to unsigned char so tolower stays defined for bytes above 127.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string RunLockFile(const DatabaseSettings& params) {
  // Only an SQLite register gets a run lock file; any other driver gives "".
  if (!SameIgnoringCase(params.DriverID, "SQLite")) return "";
  return SqliteRegisterFile(params);
}

std::unique_ptr<TConnection> TConnection::Open(const DatabaseSettings& params, const RegisterOptions& options) {
  const std::string& driver = params.DriverID;
  if (SameIgnoringCase(driver, "SQLite")) return OpenSqliteRegister(params, options);
  // A PG register in a build without it gets its own message, apart from an unknown driver. Both
  // throw RegisterUnreachable, which RunRegister keeps for the rest of the run.
  if (SameIgnoringCase(driver, "PG")) {
#ifdef SZ_WITH_POSTGRESQL
    return OpenPgRegister(params, options);
#else
    throw RegisterUnreachable("Register: the database driver \"" + driver +
                              "\" is not part of this build; supported: " + SupportedDrivers());
#endif
  }
  throw RegisterUnreachable("Register: unknown database driver \"" + driver + "\"; supported: " +
                            SupportedDrivers());
}

namespace {

// The category indexes UploadRoutes; `at` throws for a value past the table.
std::string_view RouteOf(DocumentCategory category) { return UploadRoutes.at(static_cast<size_t>(category)); }

}  // namespace

// The default sends one Contains per hash, i.e. one statement each.
void TConnection::Present(std::string_view path, const std::vector<std::string>& hashes, const RowSink& sink) {
  for (const std::string& hash : hashes) {
    if (Contains(path, hash)) sink(path, hash);
  }
}

std::string RegisterIdentity(const DatabaseSettings& params) {
  if (!SameIgnoringCase(params.DriverID, "PG")) return "";
  // One field per line: none of them holds a line break that matters here,
  // and a value that does only makes another identity.
  return "PG\n" + params.Server + "\n" + (params.Port.empty() ? "5432" : params.Port) + "\n" + params.Database +
         "\n" + params.User;
}

RunRegister::RunRegister(DatabaseSettings params, RegisterOptions options)
    : params_(std::move(params)), options_(std::move(options)) {
  if (OnServer() && !options_.confirmed_rows_file.empty()) {
    // A seconds count is needed here, so the nanosecond wall clock is divided by 10^9.
    const int64_t now = options_.clock ? options_.clock() : WallClockNs() / 1'000'000'000;
    confirmed_ = std::make_unique<ConfirmedRows>(options_.confirmed_rows_file, RegisterIdentity(params_), now);
  }
}

RunRegister::~RunRegister() { Release(); }

RunRegister::Key RunRegister::KeyOf(const std::string& hash, DocumentCategory category) {
  Key key;
  // A bad fingerprint throws kind kRegister, which EnsureOpen does not keep, so it never blocks
  // later questions.
  if (!MakeRowKey(RouteOf(category), hash, key)) throw RegisterError("Register: invalid fingerprint \"" + hash + "\"");
  return key;
}

void RunRegister::Reset() {
  // The dropped connection's statements are carried over so that Statements() stays cumulative
  // over the run.
  if (connection_) statements_closed_ += connection_->Statements();
  connection_.reset();
  loaded_ = false;
  rows_.clear();
  // Frees the memory of the table copy, not just its contents.
  rows_.shrink_to_fit();
  added_.clear();
  absent_.clear();
}

bool RunRegister::OnServer() const { return !SameIgnoringCase(params_.DriverID, "SQLite"); }

bool RunRegister::HoldsOneDocumentAtATime() const { return OnServer(); }

uint64_t RunRegister::Statements() const {
  return statements_closed_ + (connection_ ? connection_->Statements() : 0);
}

void RunRegister::EnsureOpen() {
  if (connection_) return;
  // The kept failure is rethrown with its original kind, without trying the server again.
  if (!unreachable_.empty()) throw Error(unreachable_, unreachable_kind_);
  try {
    connection_ = TConnection::Open(params_, options_);
  } catch (const Error& e) {
    // Only these two kinds are kept; any other error leaves the next call free to reconnect.
    if (e.kind() == ErrorKind::kRegisterUnreachable || e.kind() == ErrorKind::kRegisterCannotRecord) {
      unreachable_ = e.what();
      unreachable_kind_ = e.kind();
    }
    throw;
  }
  if (connection_->Unprotected()) unprotected_ = true;
}

void RunRegister::EnsureLoaded() {
  if (loaded_) return;
  try {
    EnsureOpen();
    connection_->ReadRows([this](std::string_view path, std::string_view hash) {
      Key key;
      // Rows whose path or hash makes no key are skipped. The sort lets Contains use
      // binary_search.
      if (MakeRowKey(path, hash, key)) rows_.push_back(key);
    });
    std::sort(rows_.begin(), rows_.end());
    loaded_ = true;
  } catch (...) {
    // A partial load is dropped and loaded_ stays false, so the next question reads the table
    // anew.
    Reset();
    throw;
  }
}

bool RunRegister::Contains(const Key& key) const {
  return std::binary_search(rows_.begin(), rows_.end(), key) || added_.count(key) != 0;
}

void RunRegister::Confirmed(const Key& key) {
  added_.insert(key);
  // The row moves from absent to added and, for a server register with a file, is kept for later
  // runs.
  absent_.erase(key);
  if (confirmed_) confirmed_->Confirm(key);
}

RunRegister::Known RunRegister::Knows(const std::string& hash, DocumentCategory category) {
  const Key key = KeyOf(hash, category);
  if (added_.count(key)) return Known::kSent;
  // A trusted earlier confirmation is copied into added_, so the next question about it is
  // answered from this run.
  if (confirmed_ && confirmed_->Trusted(key)) {
    added_.insert(key);
    return Known::kSent;
  }
  return absent_.count(key) ? Known::kAbsent : Known::kUnknown;
}

void RunRegister::Ask(const std::vector<std::pair<std::string, DocumentCategory>>& rows) {
  std::array<std::vector<std::string>, UploadRoutes.size()> by_route;
  for (const auto& [hash, category] : rows) {
    const Key key = KeyOf(hash, category);
    if (!added_.count(key)) by_route[key.bytes[0]].push_back(hash);
  }
  // When every row is already known, no connection is opened and nothing is released.
  if (std::all_of(by_route.begin(), by_route.end(), [](const auto& hashes) { return hashes.empty(); })) return;
  Release();
  try {
    EnsureOpen();
    for (size_t route = 0; route < by_route.size(); ++route) {
      std::vector<std::string>& hashes = by_route[route];
      // Sorting and dropping duplicates keeps one hash from being asked about twice.
      std::sort(hashes.begin(), hashes.end());
      hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
      // Chunks of kRowsPerQuestion: 1,200 hashes make three statements of 500, 500 and 200.
      for (size_t at = 0; at < hashes.size(); at += kRowsPerQuestion) {
        const std::vector<std::string> part(hashes.begin() + static_cast<ptrdiff_t>(at),
                                            hashes.begin() + static_cast<ptrdiff_t>(std::min(hashes.size(), at + kRowsPerQuestion)));
        connection_->Present(UploadRoutes[route], part, [this](std::string_view path, std::string_view hash) {
          Key seen;
          if (MakeRowKey(path, hash, seen)) Confirmed(seen);
        });
        // Hashes that the answer did not confirm count as absent for the rest of the run.
        for (const std::string& hash : part) {
          const Key key = KeyOf(hash, static_cast<DocumentCategory>(route));
          if (!added_.count(key)) absent_.insert(key);
        }
      }
    }
  } catch (...) {
    Reset();
    throw;
  }
}

// Without a confirmed-rows file there is nothing to write, which counts as success.
bool RunRegister::SaveConfirmed(bool prune) { return !confirmed_ || confirmed_->Save(prune); }

std::string RunRegister::ConfirmedProblem() const { return confirmed_ ? confirmed_->problem() : ""; }

ClaimResult RunRegister::Claim(const std::string& hash, DocumentCategory category) {
  Key key = KeyOf(hash, category);
  // The document held by the previous Claim is given up first, since a server connection holds
  // only one.
  Release();
  if (OnServer()) {
    EnsureOpen();
  } else {
    EnsureLoaded();
  }
  // A row already known is reported sent without any statement.
  if (Contains(key)) return ClaimResult::kSent;
  ClaimResult claim;
  try {
    claim = connection_->Claim(RouteOf(category), hash, [this](std::string_view path, std::string_view h) {
      Key seen;
      // Rows met during the claim go into added_ only, not into the confirmed-rows file.
      if (MakeRowKey(path, h, seen)) added_.insert(seen);
    });
  } catch (...) {
    Reset();
    throw;
  }
  if (claim == ClaimResult::kSent) Confirmed(key);
  return claim;
}

void RunRegister::Record(const std::string& hash, DocumentCategory category) {
  Key key = KeyOf(hash, category);
  try {
    EnsureOpen();
    // false: another agent recorded it a moment ago; the row is there.
    connection_->Insert(RouteOf(category), hash);
  } catch (...) {
    Reset();
    throw;
  }
  // The row is remembered only after the insert committed; a failure resets instead.
  Confirmed(key);
}

void RunRegister::Release() noexcept {
  if (!connection_) return;
  connection_->Release();
  // A connection that could not end its claim is dropped, so the next question reopens it.
  if (!connection_->Usable()) Reset();
}

}  // namespace sz
