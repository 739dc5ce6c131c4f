// A file system in memory for unit tests of a run's rooms, the same on Linux
// and Windows: folders, regular files, symbolic links (a relative target is
// relative to the link's folder) and
// "other" entries (a FIFO, a device), with identities that change as files
// are written. It records the paths read, and stages faults by path
// (FaultyFileSystem below): unreadable, in use, gone between listing and
// reading, a path too long, a loop of links.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/file_system.h"

namespace sz::test {

class MemoryFileSystem : public FileSystem {
 public:
  // Paths are absolute, "/" separated. Parents are made as needed.
  void AddFolder(const std::string& path);
  void AddFile(const std::string& path, const std::string& content, int64_t mtime_ns = 1'000'000'000);
  void AddLink(const std::string& path, const std::string& target);
  void AddOther(const std::string& path);  // a FIFO or a device
  void Remove(const std::string& path);
  // Paths longer than this (bytes) are refused with ENAMETOOLONG.
  void SetMaxPath(size_t bytes) { max_path_ = bytes; }

  // Every path ReadRegular was asked for, in order.
  const std::vector<std::string>& reads() const { return reads_; }

  platform::Status ListFolder(const std::string& path, std::unique_ptr<FolderListing>& out) const override;
  platform::Status Info(const std::string& path, platform::FileInfo& info, bool follow_links = true) const override;
  platform::Status ReadRegular(const std::string& path, std::string& out,
                               const platform::ReadOptions& options = {}) const override;
  std::string Canonical(const std::string& path) const override;

 private:
  struct Node {
    platform::FileKind kind = platform::FileKind::kDirectory;
    std::string content;  // a file's bytes, or a link's target
    platform::FileIdentity identity;
  };
  // The node's canonical path; fails as the system would (ENOENT, ENOTDIR,
  // ELOOP, ENAMETOOLONG).
  platform::Status Resolve(const std::string& path, bool follow_last, std::string& out, int depth = 0) const;
  Node& Put(const std::string& path, platform::FileKind kind);

  std::map<std::string, Node> nodes_{{"/", Node{}}};
  uint64_t next_ino_ = 2;
  size_t max_path_ = 4096;
  mutable std::vector<std::string> reads_;
};

// What a staged fault does to the calls about one path.
enum class Fault {
  kUnreadable,  // listing, info and reading refused: no permission
  kInUse,       // reading refused: held open for writing by another program
  kGone,        // still listed by its folder, but info and reading find nothing
                // (a name the system will not take)
};

// Wraps a file system and fails the calls about the paths given.
class FaultyFileSystem : public FileSystem {
 public:
  explicit FaultyFileSystem(const FileSystem& base) : base_(base) {}
  void Stage(const std::string& path, Fault fault) { faults_[path] = fault; }
  void Clear(const std::string& path) { faults_.erase(path); }

  platform::Status ListFolder(const std::string& path, std::unique_ptr<FolderListing>& out) const override;
  platform::Status Info(const std::string& path, platform::FileInfo& info, bool follow_links = true) const override;
  platform::Status ReadRegular(const std::string& path, std::string& out,
                               const platform::ReadOptions& options = {}) const override;
  std::string Canonical(const std::string& path) const override { return base_.Canonical(path); }

 private:
  // The fault staged for `path`, for an operation that `affected` by it.
  platform::Status Staged(const std::string& path, bool reading) const;
  const FileSystem& base_;
  std::map<std::string, Fault> faults_;
};

}  // namespace sz::test
