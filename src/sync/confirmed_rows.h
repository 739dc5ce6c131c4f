// What a register on a database server confirmed to this machine: the rows
// (route, fingerprint) it was seen to hold at earlier runs, each with the
// moment it was last seen there. A run does not ask the register again about
// a row it confirmed lately, so that a run over documents already delivered
// costs the register nothing, whatever the size of its table.
//
// A confirmation is trusted for a while only (TrustedUntil): a row an
// administrator deletes so that its document goes again takes effect once
// the confirmation runs out, at most kConfirmationTrust after the row was
// last seen. Each row's period is spread between half of that and all of it
// by its fingerprint, so that the questions asked again are spread over the
// runs instead of falling on one.
//
// The knowledge belongs to one register: the file names the register it came
// from, and a file made for another register (another server, port,
// database or login) reads as empty. Like the fingerprint cache it is only
// an optimisation: a missing, corrupt or unwritable file gives an empty
// store (problem() says why) and never fails a run.
//
// One object serves one run on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sz {

// A row of the register in 21 bytes: the route's number, then the 20-byte
// digest.
struct RowKey {
  std::array<uint8_t, 21> bytes{};
  bool operator==(const RowKey&) const = default;
  bool operator<(const RowKey& o) const { return bytes < o.bytes; }
};
struct RowKeyHash {
  size_t operator()(const RowKey& k) const;
};
// False when `route` is none of UploadRoutes or `hash` is not 40 upper-case
// hex digits (a row that no run of this program wrote).
bool MakeRowKey(std::string_view route, std::string_view hash, RowKey& key);

// How long a confirmation is trusted at most (seconds).
inline constexpr int64_t kConfirmationTrust = 6 * 3600;

// The moment (seconds since the epoch) until which a row confirmed at
// `confirmed_at` is trusted: between kConfirmationTrust / 2 and
// kConfirmationTrust later, by the row's digest.
int64_t TrustedUntil(const RowKey& key, int64_t confirmed_at);

// The store's file beside the executable.
std::string ConfirmedRowsPath();

class ConfirmedRows {
 public:
  // Reads the file at `path`; what it holds is kept only when it was made
  // for `register_id`. `now`: seconds since the epoch.
  ConfirmedRows(std::string path, std::string register_id, int64_t now);

  // True when the register confirmed the row and the confirmation is still
  // trusted now (one dated in the future is not: the clock went back).
  bool Trusted(const RowKey& key);
  // The register holds the row now.
  void Confirm(const RowKey& key);

  // Writes the store when it changed, atomically. With `prune`, rows
  // neither looked up nor confirmed in this run are dropped (the run met
  // every document there is). Returns false (problem() says why) when the
  // file could not be written.
  bool Save(bool prune);

  // Why the file could not be used, or "".
  const std::string& problem() const { return problem_; }
  size_t size() const { return rows_.size(); }

 private:
  struct Row {
    int64_t confirmed_at = 0;
    bool met = false;
  };
  void Load();

  std::string path_;
  std::string register_id_;
  int64_t now_;
  std::string problem_;
  std::unordered_map<RowKey, Row, RowKeyHash> rows_;
  bool changed_ = false;
};

}  // namespace sz
