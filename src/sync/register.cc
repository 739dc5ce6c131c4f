#include "sync/register.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "config/errors.h"

namespace sz {

std::string TConnection::SupportedDrivers() {
#ifdef SZ_WITH_POSTGRESQL
  return "SQLite, PG";
#else
  return "SQLite";
#endif
}

namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string RunLockFile(const DatabaseSettings& params) {
  if (!SameIgnoringCase(params.DriverID, "SQLite")) return "";
  return SqliteRegisterFile(params);
}

std::unique_ptr<TConnection> TConnection::Open(const DatabaseSettings& params, const RegisterOptions& options) {
  const std::string& driver = params.DriverID;
  if (SameIgnoringCase(driver, "SQLite")) return OpenSqliteRegister(params, options);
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

std::string_view RouteOf(DocumentCategory category) { return UploadRoutes.at(static_cast<size_t>(category)); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case never equals the fingerprints we write
}

}  // namespace

RunRegister::RunRegister(DatabaseSettings params, RegisterOptions options)
    : params_(std::move(params)), options_(options) {}

RunRegister::~RunRegister() { Release(); }

size_t RunRegister::KeyHash::operator()(const Key& k) const {
  size_t h;
  std::memcpy(&h, k.bytes.data() + 1, sizeof h);
  return h ^ k.bytes[0];
}

bool RunRegister::MakeKey(std::string_view route, std::string_view hash, Key& key) {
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

RunRegister::Key RunRegister::KeyOf(const std::string& hash, DocumentCategory category) {
  Key key;
  if (!MakeKey(RouteOf(category), hash, key)) throw RegisterError("Register: invalid fingerprint \"" + hash + "\"");
  return key;
}

void RunRegister::Reset() {
  if (connection_) statements_closed_ += connection_->Statements();
  connection_.reset();
  loaded_ = false;
  rows_.clear();
  rows_.shrink_to_fit();
  added_.clear();
}

bool RunRegister::HoldsOneDocumentAtATime() const { return !SameIgnoringCase(params_.DriverID, "SQLite"); }

uint64_t RunRegister::Statements() const {
  return statements_closed_ + (connection_ ? connection_->Statements() : 0);
}

void RunRegister::EnsureOpen() {
  if (connection_) return;
  if (!unreachable_.empty()) throw Error(unreachable_, unreachable_kind_);
  try {
    connection_ = TConnection::Open(params_, options_);
  } catch (const Error& e) {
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
      if (MakeKey(path, hash, key)) rows_.push_back(key);
    });
    std::sort(rows_.begin(), rows_.end());
    loaded_ = true;
  } catch (...) {
    Reset();
    throw;
  }
}

bool RunRegister::Contains(const Key& key) const {
  return std::binary_search(rows_.begin(), rows_.end(), key) || added_.count(key) != 0;
}

ClaimResult RunRegister::Claim(const std::string& hash, DocumentCategory category) {
  Key key = KeyOf(hash, category);
  Release();
  EnsureLoaded();
  if (Contains(key)) return ClaimResult::kSent;
  ClaimResult claim;
  try {
    claim = connection_->Claim(RouteOf(category), hash, [this](std::string_view path, std::string_view h) {
      Key seen;
      if (MakeKey(path, h, seen)) added_.insert(seen);
    });
  } catch (...) {
    Reset();
    throw;
  }
  if (claim == ClaimResult::kSent) added_.insert(key);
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
  added_.insert(key);
}

void RunRegister::Release() noexcept {
  if (!connection_) return;
  connection_->Release();
  if (!connection_->Usable()) Reset();
}

}  // namespace sz
