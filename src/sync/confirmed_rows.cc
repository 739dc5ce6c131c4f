/*
 * Keeps one register's confirmed rows in a map keyed by the 21-byte RowKey. The constructor loads
 * them once from a checksummed binary file, and Save writes them back whole. Trusted and Confirm
 * mark the rows a run meets, and Save with prune drops every row the run did not meet.
 */
#include "sync/confirmed_rows.h"

#include <algorithm>
#include <cstring>

#include "config/paths.h"
#include "platform/files.h"
#include "sync/folders.h"

namespace sz {
namespace {

// The file: the magic line, the register's id (its length, 4 bytes, then its
// bytes), the rows (the key, then the moment as 8 bytes), and an FNV-1a 64
// checksum of all that. Numbers in the machine's byte order (the file never
// leaves the machine).
constexpr std::string_view kMagic = "SZCONFIRMED1\n";
constexpr size_t kRowBytes = sizeof(RowKey::bytes) + sizeof(int64_t);
// A store larger than this is not read (ten million rows).
constexpr uint64_t kMaxFileBytes = uint64_t{10'000'000} * kRowBytes;

// Each byte is xored into the running value, which is then multiplied by the prime, wrapping
// modulo 2^64.
uint64_t Checksum(std::string_view data) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case never equals the fingerprints we write
}

template <typename T>
void Put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T Get(std::string_view data, size_t at) {
  T value;
  std::memcpy(&value, data.data() + at, sizeof value);
  return value;
}

}  // namespace

// Takes the first sizeof(size_t) digest bytes after the route byte and xors in the route number;
// the digest bytes are uniform, so they are not mixed further.
size_t RowKeyHash::operator()(const RowKey& k) const {
  size_t h;
  std::memcpy(&h, k.bytes.data() + 1, sizeof h);
  return h ^ k.bytes[0];
}

bool MakeRowKey(std::string_view route, std::string_view hash, RowKey& key) {
  auto it = std::find(UploadRoutes.begin(), UploadRoutes.end(), route);
  if (it == UploadRoutes.end() || hash.size() != 40) return false;
  key.bytes[0] = static_cast<uint8_t>(it - UploadRoutes.begin());
  for (size_t i = 0; i < 20; ++i) {
    int hi = HexValue(hash[2 * i]), lo = HexValue(hash[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Two hex digits per byte, high digit first: "A3" gives 10 * 16 + 3 = 163.
    key.bytes[i + 1] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

int64_t TrustedUntil(const RowKey& key, int64_t confirmed_at) {
  // The digest's bytes are uniform: a fraction of the half period from them.
  const uint64_t spread = (uint64_t{key.bytes[1]} << 8 | key.bytes[2]) * (kConfirmationTrust / 2) / 65536;
  return confirmed_at + kConfirmationTrust / 2 + static_cast<int64_t>(spread);
}

std::string ConfirmedRowsPath() {
  std::string ini = SettingsFilePath();
  // Replaces the settings path's last four characters with ".confirmed", so both files share a
  // folder and stem.
  return ini.substr(0, ini.size() - 4) + ".confirmed";
}

ConfirmedRows::ConfirmedRows(std::string path, std::string register_id, int64_t now)
    : path_(std::move(path)), register_id_(std::move(register_id)), now_(now) {
  Load();
}

void ConfirmedRows::Load() {
  std::string data;
  platform::ReadOptions options;
  options.max_bytes = kMaxFileBytes;
  const platform::Status s = platform::ReadRegularFile(path_, data, options);
  if (s.not_found()) return;
  if (!s.ok()) {
    problem_ = "registro local " + path_ + " ignorado: " + s.message();
    return;
  }
  auto unusable = [this](const char* why) {
    rows_.clear();
    problem_ = "registro local " + path_ + " ignorado: " + why;
    changed_ = true;  // written anew at the end of the run
  };
  const std::string_view all(data);
  // The smallest acceptable file holds the magic line, the 4-byte id length and the 8-byte
  // checksum, with an empty id and no rows.
  if (all.size() < kMagic.size() + 4 + 8 || all.substr(0, kMagic.size()) != kMagic) return unusable("formato desconhecido");
  const std::string_view body = all.substr(0, all.size() - 8);
  // The checksum covers every byte before the last eight, so the id length and the rows are read
  // only once it matches.
  if (Get<uint64_t>(all, body.size()) != Checksum(body)) return unusable("soma de verificação errada");
  const uint32_t id_size = Get<uint32_t>(body, kMagic.size());
  const size_t rows_at = kMagic.size() + 4 + size_t{id_size};
  // A rows_at past the body means the stored id length overruns the file; a remainder means a
  // partial row.
  if (rows_at > body.size() || (body.size() - rows_at) % kRowBytes != 0) return unusable("tamanho inválido");
  if (body.substr(kMagic.size() + 4, id_size) != register_id_) {
    changed_ = true;  // another register's: this one's replaces it
    return;
  }
  rows_.reserve((body.size() - rows_at) / kRowBytes);
  for (size_t at = rows_at; at < body.size(); at += kRowBytes) {
    RowKey key;
    std::memcpy(key.bytes.data(), body.data() + at, key.bytes.size());
    // Loaded rows start with met false, so a prune drops them unless this run looks them up; a key
    // repeated in the file keeps its last moment.
    rows_[key].confirmed_at = Get<int64_t>(body, at + key.bytes.size());
  }
}

bool ConfirmedRows::Trusted(const RowKey& key) {
  auto it = rows_.find(key);
  if (it == rows_.end()) return false;
  // Met is set even when the confirmation has run out, so Save(true) keeps the row for Confirm to
  // renew.
  it->second.met = true;
  return it->second.confirmed_at <= now_ && now_ < TrustedUntil(key, it->second.confirmed_at);
}

void ConfirmedRows::Confirm(const RowKey& key) {
  Row& row = rows_[key];
  // A second Confirm within the same second changes nothing and forces no write.
  if (row.confirmed_at == now_ && row.met) return;
  row = {now_, true};
  changed_ = true;
}

bool ConfirmedRows::Save(bool prune) {
  if (prune) {
    const size_t before = rows_.size();
    std::erase_if(rows_, [](const auto& entry) { return !entry.second.met; });
    changed_ = changed_ || rows_.size() != before;
  }
  if (!changed_) return true;
  std::string out(kMagic);
  Put(out, static_cast<uint32_t>(register_id_.size()));
  out += register_id_;
  out.reserve(out.size() + rows_.size() * kRowBytes + 8);
  for (const auto& [key, row] : rows_) {
    out.append(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
    Put(out, row.confirmed_at);
  }
  // The checksum is taken over everything appended so far, which is exactly the body that Load
  // checks.
  Put(out, Checksum(out));
  const platform::Status s = platform::WriteFileAtomically(path_, out, platform::NewFileAccess::kPrivate);
  if (!s.ok()) {
    problem_ = "registro local " + path_ + " não pôde ser gravado: " + s.message();
    return false;
  }
  changed_ = false;
  return true;
}

}  // namespace sz
