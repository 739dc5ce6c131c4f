/*
 * Remembers, per path and file identity, whether a file loaded as XML and its SHA-1, kept in
 * SQLite as rows of raw Entry bytes. The constructor loads every row into one vector sorted by
 * path hash; Lookup searches it by binary search, then the entries Record added this run. Save
 * writes back the loaded entries that Lookup found plus the new ones and drops the rest, in one
 * transaction. Load never throws: problem_ and the flags missing_, unusable_ and rebuild_ say what
 * went wrong, and Save acts on them.
 */
#include "sync/fingerprint_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "config/paths.h"

namespace sz {
namespace {

// Bumped whenever Entry or its meaning changes; another value reads as empty.
constexpr int kFormatVersion = 0x535A0001;
// Entries per row: 10000 entries are written as three rows of 4096, 4096 and 1808.
constexpr size_t kEntriesPerChunk = 4096;

// Distinct paths may share a hash, so a match also needs the whole identity to agree.
uint64_t PathHash(std::string_view path) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a 64
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// All five fields must agree: a changed size, time or inode makes the entry no longer apply.
bool SameIdentity(const FingerprintCache::Entry& e, const FileIdentity& id) {
  return e.dev == id.dev && e.ino == id.ino && e.size == id.size && e.mtime_ns == id.mtime_ns &&
         e.ctime_ns == id.ctime_ns;
}

// Orders by path hash alone; entries with equal hashes keep their order under stable_sort.
bool ByHash(const FingerprintCache::Entry& a, const FingerprintCache::Entry& b) {
  return a.path_hash < b.path_hash;
}

// Closes the connection on every return path; sqlite3_close accepts a null handle.
struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close(db); }
  std::string Error() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
};

struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
};

}  // namespace

// Drops the last four characters of the settings path: "app.ini" gives "app.cache".
std::string FingerprintCachePath() {
  std::string ini = SettingsFilePath();
  return ini.substr(0, ini.size() - 4) + ".cache";
}

// Nanoseconds since the epoch, the scale of the file times Record compares with.
int64_t WallClockNs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

FingerprintCache::FingerprintCache(std::string path, int64_t granularity_ns)
    : path_(std::move(path)), granularity_ns_(granularity_ns) {
  Load();
}

void FingerprintCache::Load() {
  platform::FileInfo info;
  if (!platform::GetFileInfo(path_, info).ok()) {
    problem_ = "cache " + path_ + " não existe; será criado";
    // Save creates the file later.
    missing_ = true;
    return;
  }
  if (info.kind != platform::FileKind::kRegular) {
    // A FIFO or device would block or feed SQLite; a folder cannot be one.
    // Nothing in its place is opened, replaced or deleted.
    problem_ = "cache " + path_ + " ignorado: não é um arquivo comum";
    // Save then refuses to write.
    unusable_ = true;
    return;
  }
  Db db;
  if (sqlite3_open_v2(path_.c_str(), &db.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    problem_ = "cache " + path_ + " ignorado: " + db.Error();
    // Save removes the file and writes it anew.
    rebuild_ = true;
    return;
  }
  // Clears whatever was read so far, so a half-read cache is never used.
  auto fail = [&](const std::string& why) {
    entries_.clear();
    problem_ = "cache " + path_ + " ignorado: " + why;
    rebuild_ = true;
  };
  Stmt version;
  if (sqlite3_prepare_v2(db.db, "pragma user_version", -1, &version.st, nullptr) != SQLITE_OK ||
      sqlite3_step(version.st) != SQLITE_ROW) {
    return fail(db.Error());
  }
  if (sqlite3_column_int(version.st, 0) != kFormatVersion) return fail("formato desconhecido");
  Stmt chunks;
  if (sqlite3_prepare_v2(db.db, "select data from chunks order by seq", -1, &chunks.st, nullptr) != SQLITE_OK) {
    return fail(db.Error());
  }
  int rc;
  while ((rc = sqlite3_step(chunks.st)) == SQLITE_ROW) {
    const void* data = sqlite3_column_blob(chunks.st, 0);
    size_t bytes = static_cast<size_t>(sqlite3_column_bytes(chunks.st, 0));
    // A blob that is not a whole number of entries cannot be copied into them.
    if (bytes % sizeof(Entry) != 0) return fail("bloco de tamanho inválido");
    size_t old = entries_.size();
    entries_.resize(old + bytes / sizeof(Entry));
    // Raw bytes copied into Entry: only a file written with the same Entry layout, as the version
    // checks, reads back correctly.
    if (bytes) std::memcpy(entries_.data() + old, data, bytes);
  }
  if (rc != SQLITE_DONE) return fail(db.Error());
  // Lookup's equal_range needs the hash order, so unordered data is rejected rather than sorted.
  if (!std::is_sorted(entries_.begin(), entries_.end(), ByHash)) return fail("entradas fora de ordem");
  // seen_ runs parallel to entries_, index for index.
  seen_.assign(entries_.size(), false);
}

std::optional<Fingerprint> FingerprintCache::Lookup(std::string_view path, const FileIdentity& id) {
  Entry key{};
  key.path_hash = PathHash(path);
  auto found = [](const Entry& e) {
    Fingerprint fp;
    fp.valid_xml = e.valid_xml != 0;
    std::memcpy(fp.sha1.data(), e.sha1, fp.sha1.size());
    return fp;
  };
  // Several entries may share a hash; the first whose identity matches wins and is marked seen, so
  // Save keeps it.
  auto [first, last] = std::equal_range(entries_.begin(), entries_.end(), key, ByHash);
  for (auto it = first; it != last; ++it) {
    if (!SameIdentity(*it, id)) continue;
    seen_[static_cast<size_t>(it - entries_.begin())] = true;
    return found(*it);
  }
  // Entries recorded this run are found through their index; they need no mark, as Save keeps them
  // all.
  auto [fresh_first, fresh_last] = fresh_index_.equal_range(key.path_hash);
  for (auto it = fresh_first; it != fresh_last; ++it) {
    if (SameIdentity(fresh_[it->second], id)) return found(fresh_[it->second]);
  }
  return std::nullopt;
}

void FingerprintCache::Record(std::string_view path, const FileIdentity& id, const Fingerprint& fp,
                               int64_t checked_at_ns) {
  // A file changed this recently could change again within the same
  // timestamp tick without its times showing it: do not trust it next time.
  if (id.mtime_ns > checked_at_ns - granularity_ns_ || id.ctime_ns > checked_at_ns - granularity_ns_) {
    // With a 2 s granularity, a check at 100 s and an mtime of 99 s: 99 > 98, so nothing is kept
    // and the file is read again next time.
    return;
  }
  Entry e{};
  e.path_hash = PathHash(path);
  e.dev = id.dev;
  e.ino = id.ino;
  e.size = id.size;
  e.mtime_ns = id.mtime_ns;
  e.ctime_ns = id.ctime_ns;
  std::memcpy(e.sha1, fp.sha1.data(), sizeof e.sha1);
  e.valid_xml = fp.valid_xml ? 1 : 0;
  // The index is the position the entry is about to take in fresh_.
  fresh_index_.emplace(e.path_hash, fresh_.size());
  fresh_.push_back(e);
}

bool FingerprintCache::Save() {
  bool all_seen = std::all_of(seen_.begin(), seen_.end(), [](bool b) { return b; });
  // Nothing to write when no rebuild is due, nothing is new and every loaded entry was looked up;
  // a cache loaded empty with nothing new is therefore not created.
  if (!rebuild_ && fresh_.empty() && all_seen) return true;
  // Checked again at the moment of writing: what sits there now is opened
  // only when it is a regular file (or nothing).
  platform::FileInfo info;
  platform::Status there = platform::GetFileInfo(path_, info);
  if (unusable_ || (there.ok() && info.kind != platform::FileKind::kRegular)) {
    problem_ = "cache " + path_ + " não pôde ser gravado: não é um arquivo comum";
    return false;
  }

  // Keep what was seen, add what is new, drop the rest.
  std::vector<Entry> out;
  out.reserve(fresh_.size() + static_cast<size_t>(std::count(seen_.begin(), seen_.end(), true)));
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (seen_[i]) out.push_back(entries_[i]);
  }
  // The memory is released before writing, whether or not the write succeeds; Lookup finds nothing
  // afterwards.
  entries_.clear();
  entries_.shrink_to_fit();
  seen_.clear();
  out.insert(out.end(), fresh_.begin(), fresh_.end());
  fresh_.clear();
  fresh_.shrink_to_fit();
  fresh_index_.clear();
  // Sorting here is what lets Load's order check pass next time.
  std::stable_sort(out.begin(), out.end(), ByHash);

  // Removing the unreadable file first lets the open below create a new database.
  if (rebuild_) platform::RemoveFile(path_);
  Db db;
  auto fail = [&](const std::string& why) {
    problem_ = "cache " + path_ + " não pôde ser gravado: " + why;
    // Undoes a partly written transaction, so the rows already there stay as they were.
    if (db.db) sqlite3_exec(db.db, "rollback", nullptr, nullptr, nullptr);
    return false;
  };
  if (sqlite3_open_v2(path_.c_str(), &db.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    return fail(db.Error());
  }
  // Waits up to 2000 ms for a lock held by another connection.
  sqlite3_busy_timeout(db.db, 2000);
  // The write lock is taken at once and every row deleted, so the new rows replace the old wholly
  // or not at all.
  const char* setup =
      "begin immediate;"
      "create table if not exists chunks (seq integer primary key, data blob not null);"
      "delete from chunks;";
  if (sqlite3_exec(db.db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db.Error());
  Stmt insert;
  if (sqlite3_prepare_v2(db.db, "insert into chunks (seq, data) values (?, ?)", -1, &insert.st, nullptr) != SQLITE_OK) {
    return fail(db.Error());
  }
  for (size_t start = 0, seq = 0; start < out.size(); start += kEntriesPerChunk, ++seq) {
    size_t count = std::min(kEntriesPerChunk, out.size() - start);
    sqlite3_bind_int64(insert.st, 1, static_cast<sqlite3_int64>(seq));
    // SQLITE_STATIC: SQLite reads the buffer without copying it; `out` outlives each step.
    sqlite3_bind_blob(insert.st, 2, out.data() + start, static_cast<int>(count * sizeof(Entry)), SQLITE_STATIC);
    if (sqlite3_step(insert.st) != SQLITE_DONE) return fail(db.Error());
    sqlite3_reset(insert.st);
  }
  // The version is set in the same transaction, so it is stored only together with the rows.
  std::string commit = "pragma user_version = " + std::to_string(kFormatVersion) + "; commit;";
  if (sqlite3_exec(db.db, commit.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db.Error());
  // Cleared only after the commit, so a failed write is rebuilt next time.
  rebuild_ = false;
  return true;
}

}  // namespace sz
