// A cache of what the worker learnt about each file at earlier runs: for a
// file whose identity (path, size, modification and status-change times in
// ns, inode, device) is unchanged, its SHA-1 and its XML verdict, so it is
// neither read, parsed nor hashed again.
//
// It is only an optimisation: a missing, corrupt or unwritable cache file
// gives an empty cache (problem() says why) and never fails a run. Entries
// whose file changed less than the timestamp granularity before they were
// taken are never kept (the racy-timestamp problem): such a file could change
// again without its times changing, so it is checked again at the next run.
//
// One object serves one run on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/files.h"

namespace sz {

using FileIdentity = platform::FileIdentity;

struct Fingerprint {
  bool valid_xml = false;
  std::array<uint8_t, 20> sha1{};  // meaningful only when valid_xml
};

// The cache file beside the executable.
std::string FingerprintCachePath();

// Nanoseconds since the epoch, from the real-time clock (comparable with
// file times).
int64_t WallClockNs();

class FingerprintCache {
 public:
  // Reads the cache file at `path`.
  // Files changed less than `granularity_ns` before they were checked are
  // not kept.
  FingerprintCache(std::string path, int64_t granularity_ns);

  // The fingerprint recorded for this path and identity, if any (also one
  // recorded in this run); marks the entry as seen in this run.
  std::optional<Fingerprint> Lookup(std::string_view path, const FileIdentity& id);
  // Keeps what was learnt about a file. `checked_at_ns` is the clock read
  // before the file was read.
  void Record(std::string_view path, const FileIdentity& id, const Fingerprint& fp, int64_t checked_at_ns);

  // Writes the entries seen or recorded in this run, dropping the others, in
  // one transaction; nothing is written when nothing changed. Returns false
  // (problem() says why) when the file could not be written.
  bool Save();
  // Every entry read counts as seen: a run that looks at part of the trees
  // drops nothing it did not meet.
  void KeepUnseen() { seen_.assign(seen_.size(), true); }

  // Why the cache file could not be used, or "".
  const std::string& problem() const { return problem_; }
  // The problem is only that there was no cache file yet.
  bool missing() const { return missing_; }
  size_t size() const { return entries_.size() + fresh_.size(); }

#pragma pack(push, 1)
  struct Entry {
    uint64_t path_hash;
    uint64_t dev;
    uint64_t ino;
    uint64_t size;
    int64_t mtime_ns;
    int64_t ctime_ns;
    uint8_t sha1[20];
    uint8_t valid_xml;
    uint8_t reserved[3];
  };
#pragma pack(pop)

 private:
  void Load();

  std::string path_;
  int64_t granularity_ns_;
  std::string problem_;
  std::vector<Entry> entries_;  // from the file, sorted by path_hash
  std::vector<bool> seen_;      // parallel to entries_
  std::vector<Entry> fresh_;    // recorded in this run
  std::unordered_multimap<uint64_t, size_t> fresh_index_;  // path_hash -> index in fresh_
  bool rebuild_ = false;        // the file is unusable: start it anew
  bool missing_ = false;
  bool unusable_ = false;       // something other than a file is in its place
};

}  // namespace sz
