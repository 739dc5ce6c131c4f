// What a run asks of the file system, as one interface, so that a run can be
// handed another file system than the real one (tests stage faults with an
// in-memory one). The calls and their results are platform.h's: a Status
// with the system's error code, FileInfo and FileIdentity, ReadOptions.
//
// RealFileSystem() forwards to the platform layer; it is what the program
// runs on. Implementations are used from the worker's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/files.h"

namespace sz {

// One folder being listed, entry by entry, in the order the system gives.
class FolderListing {
 public:
  virtual ~FolderListing() = default;
  // The next entry ("." and ".." never come); false at the end or after a
  // read error.
  virtual bool Next(platform::DirEntry& entry) = 0;
  // Device and inode of the folder actually opened.
  virtual const platform::FileIdentity& identity() const = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens a folder for listing (following links). On failure `out` is left
  // empty and the Status says why (not_found() when it is not there).
  virtual platform::Status ListFolder(const std::string& path, std::unique_ptr<FolderListing>& out) const = 0;
  // As platform::GetFileInfo: with follow_links a link reports what it
  // points to (a dangling link: not found).
  virtual platform::Status Info(const std::string& path, platform::FileInfo& info, bool follow_links = true) const = 0;
  // As platform::ReadRegularFile: never blocks, anything but a regular file
  // is refused unread (Errc::kNotRegularFile, EISDIR), a file over
  // options.max_bytes gives Errc::kTooLarge, a file held open for writing
  // by another program gives in_use().
  virtual platform::Status ReadRegular(const std::string& path, std::string& out,
                                       const platform::ReadOptions& options = {}) const = 0;
  // The path with every link resolved, absolute, "/" separated; "" when it
  // cannot be resolved.
  virtual std::string Canonical(const std::string& path) const = 0;
};

// The file or folder went away since it was listed (removed, moved, or a
// folder on its path replaced): nothing is there to deliver.
inline bool Gone(const platform::Status& s) { return s.not_found() || s.code == std::errc::not_a_directory; }
inline bool TooLong(const platform::Status& s) { return s.code == std::errc::filename_too_long; }

// The operating system's file system (the platform layer).
const FileSystem& RealFileSystem();

// Whether the folder of `path` (joined with "/") still lists its name.
bool StillListed(const FileSystem& files, const std::string& path);

}  // namespace sz
