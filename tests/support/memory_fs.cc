/*
 * An in-memory file tree for tests, keyed by absolute path in a sorted map whose nodes hold a
 * kind, content and identity. Put creates any missing parent folders and gives each new node an
 * inode number. Every query (ListFolder, Info, ReadRegular, Canonical) first runs the path through
 * Resolve, which walks it component by component and follows links. FaultyFileSystem sits in front
 * of the file system in base_ and, for a path with a staged fault, fails before delegating.
 */
#include "support/memory_fs.h"

#include <utility>

namespace sz::test {
namespace {

using platform::FileKind;
using platform::Status;

Status Fail(std::errc code, const std::string& what, const std::string& path) {
  return Status::Fail(std::make_error_code(code), what + " " + path);
}

// "/a/b" gives "/a"; "/a" and "/" both give "/" because their only slash is at 0.
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Keeps children of the root as "/name" rather than "//name".
std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Hands out a fixed snapshot of entries one per Next, in the order given, then returns false.
class Listing : public FolderListing {
 public:
  Listing(std::vector<platform::DirEntry> entries, platform::FileIdentity identity)
      : entries_(std::move(entries)), identity_(identity) {}
  bool Next(platform::DirEntry& entry) override {
    if (next_ >= entries_.size()) return false;
    entry = entries_[next_++];
    return true;
  }
  const platform::FileIdentity& identity() const override { return identity_; }

 private:
  std::vector<platform::DirEntry> entries_;
  size_t next_ = 0;
  platform::FileIdentity identity_;
};

}  // namespace

// The recursion through AddFolder stops at "/": an empty tree given "/a/b" adds "/", then "/a",
// then "/a/b". A node that already exists keeps its inode number but takes the new kind.
MemoryFileSystem::Node& MemoryFileSystem::Put(const std::string& path, FileKind kind) {
  if (path != "/" && !nodes_.count(Parent(path))) AddFolder(Parent(path));
  Node& node = nodes_[path];
  node.kind = kind;
  node.identity.dev = 1;
  if (node.identity.ino == 0) node.identity.ino = next_ino_++;
  return node;
}

// An existing node of any kind is left as it is.
void MemoryFileSystem::AddFolder(const std::string& path) {
  if (!nodes_.count(path)) Put(path, FileKind::kDirectory);
}

void MemoryFileSystem::AddFile(const std::string& path, const std::string& content, int64_t mtime_ns) {
  Node& node = Put(path, FileKind::kRegular);
  node.content = content;
  node.identity.size = content.size();
  node.identity.mtime_ns = mtime_ns;
  node.identity.ctime_ns = mtime_ns;
}

void MemoryFileSystem::AddLink(const std::string& path, const std::string& target) {
  Put(path, FileKind::kSymlink).content = target;
}

void MemoryFileSystem::AddOther(const std::string& path) { Put(path, FileKind::kOther); }

// Starts at the first key not below path and erases it and the keys under "path/" that follow it,
// stopping at the first key that is neither.
void MemoryFileSystem::Remove(const std::string& path) {
  auto it = nodes_.lower_bound(path);
  while (it != nodes_.end() && (it->first == path || it->first.starts_with(path + "/"))) it = nodes_.erase(it);
}

// Assumes path starts at the root: the scan begins after its first character. Empty and "."
// components are skipped. ".." goes to the parent of the folder reached so far, after any links. A
// link is followed unless it is the last component and follow_last is false. A relative target
// such as "d" in "/l" becomes "/d", so "/l/f" ends at "/d/f".
Status MemoryFileSystem::Resolve(const std::string& path, bool follow_last, std::string& out, int depth) const {
  if (path.size() > max_path_) return Fail(std::errc::filename_too_long, "Unable to open", path);
  if (depth > 40) return Fail(std::errc::too_many_symbolic_link_levels, "Unable to open", path);
  std::string current = "/";
  size_t start = 1;
  // "/a/" yields a last, empty component, so "a" is checked as a non-final component and must be a
  // folder.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    const bool last = end == path.size();
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      current = Parent(current);
      continue;
    }
    const auto it = nodes_.find(Join(current, name));
    if (it == nodes_.end()) return Fail(std::errc::no_such_file_or_directory, "Unable to open", path);
    if (it->second.kind == FileKind::kSymlink && (!last || follow_last)) {
      // A relative target is relative to the link's folder.
      const std::string& to = it->second.content;
      std::string target;
      if (Status s = Resolve(to.starts_with('/') ? to : Join(current, to), true, target, depth + 1); !s.ok()) return s;
      current = target;
    } else {
      current = it->first;
    }
    // Checked after link resolution, so a link to a folder may stand mid-path.
    if (!last && nodes_.at(current).kind != FileKind::kDirectory) {
      return Fail(std::errc::not_a_directory, "Unable to open", path);
    }
  }
  out = current;
  return Status::Ok();
}

Status MemoryFileSystem::ListFolder(const std::string& path, std::unique_ptr<FolderListing>& out) const {
  out.reset();
  std::string real;
  if (Status s = Resolve(path, true, real); !s.ok()) return s;
  const Node& folder = nodes_.at(real);
  if (folder.kind != FileKind::kDirectory) return Fail(std::errc::not_a_directory, "Unable to list", path);
  std::vector<platform::DirEntry> entries;
  const std::string prefix = real == "/" ? "/" : real + "/";
  // upper_bound skips the folder's own key. A key with another slash after the prefix is deeper
  // and is not listed.
  for (auto it = nodes_.upper_bound(prefix); it != nodes_.end() && it->first.starts_with(prefix); ++it) {
    const std::string name = it->first.substr(prefix.size());
    if (name.find('/') == std::string::npos) entries.push_back({name, it->second.kind});
  }
  out = std::make_unique<Listing>(std::move(entries), folder.identity);
  return Status::Ok();
}

Status MemoryFileSystem::Info(const std::string& path, platform::FileInfo& info, bool follow_links) const {
  std::string real;
  if (Status s = Resolve(path, follow_links, real); !s.ok()) return s;
  const Node& node = nodes_.at(real);
  info.kind = node.kind;
  info.identity = node.identity;
  return Status::Ok();
}

Status MemoryFileSystem::ReadRegular(const std::string& path, std::string& out,
                                     const platform::ReadOptions& options) const {
  // Every requested path is recorded, including those that fail.
  reads_.push_back(path);
  out.clear();
  std::string real;
  if (Status s = Resolve(path, options.follow_links, real); !s.ok()) return s;
  const Node& node = nodes_.at(real);
  // Reached only when links are not followed and the last component is a link.
  if (node.kind == FileKind::kSymlink) return Fail(std::errc::too_many_symbolic_link_levels, "Unable to open", path);
  if (node.kind == FileKind::kDirectory) return Fail(std::errc::is_a_directory, "Unable to read", path);
  if (node.kind != FileKind::kRegular) {
    return Status::Fail(platform::make_error_code(platform::Errc::kNotRegularFile), "Unable to read " + path);
  }
  // The identity is filled in before the size check, so a caller sees it even when the file is too
  // large.
  if (options.identity) *options.identity = node.identity;
  if (node.content.size() > options.max_bytes) {
    return Status::Fail(platform::make_error_code(platform::Errc::kTooLarge), "Unable to read " + path);
  }
  out = node.content;
  return Status::Ok();
}

std::string MemoryFileSystem::Canonical(const std::string& path) const {
  std::string real;
  // An empty string means the path did not resolve.
  return Resolve(path, true, real).ok() ? real : "";
}

// Faults match the path exactly as given, before any resolution. kInUse fails only reads and
// listings; Info passes through.
Status FaultyFileSystem::Staged(const std::string& path, bool reading) const {
  const auto it = faults_.find(path);
  if (it == faults_.end()) return Status::Ok();
  switch (it->second) {
    case Fault::kUnreadable:
      return Fail(std::errc::permission_denied, "Unable to open", path);
    case Fault::kInUse:
      return reading ? Fail(std::errc::device_or_resource_busy, "Unable to open", path) : Status::Ok();
    case Fault::kGone:
      return Fail(std::errc::no_such_file_or_directory, "Unable to open", path);
  }
  return Status::Ok();
}

Status FaultyFileSystem::ListFolder(const std::string& path, std::unique_ptr<FolderListing>& out) const {
  if (Status s = Staged(path, true); !s.ok()) {
    out.reset();
    return s;
  }
  return base_.ListFolder(path, out);
}

Status FaultyFileSystem::Info(const std::string& path, platform::FileInfo& info, bool follow_links) const {
  if (Status s = Staged(path, false); !s.ok()) return s;
  return base_.Info(path, info, follow_links);
}

Status FaultyFileSystem::ReadRegular(const std::string& path, std::string& out,
                                     const platform::ReadOptions& options) const {
  if (Status s = Staged(path, true); !s.ok()) {
    out.clear();
    return s;
  }
  return base_.ReadRegular(path, out, options);
}

}  // namespace sz::test
