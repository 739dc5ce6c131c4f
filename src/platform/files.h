// Files and folders: facts about a path, reading and writing whole files
// without blocking, creating and removing, and listing a folder.
//
// Paths are UTF-8 strings with "/" separators (on Windows "\\" is taken
// too, and paths the system gives back use "/"). Nothing here throws for an
// operating-system failure: functions return a Status (status.h). Every
// function is safe to call from any thread unless it says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace sz::platform {

enum class FileKind { kRegular, kDirectory, kSymlink, kOther, kUnknown };

// What identifies one version of a file's content cheaply: if any of these
// changed, the content may have changed. Times are nanoseconds since the epoch.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileInfo {
  FileKind kind = FileKind::kUnknown;
  FileIdentity identity;
};

// Facts about `path`. With follow_links a symbolic link reports what it
// points to (a dangling link fails with "not found"); without, the link
// itself (kind kSymlink).
Status GetFileInfo(const std::string& path, FileInfo& info, bool follow_links = true);

struct ReadOptions {
  // Files larger than this are refused with Errc::kTooLarge, unread.
  uint64_t max_bytes = UINT64_MAX;
  // When false a symbolic link in the last component is refused (ELOOP).
  bool follow_links = true;
  // When set, receives the identity of the very file that was read (taken
  // from the open file, before reading).
  FileIdentity* identity = nullptr;
};

// Reads the whole file into `out` (emptied first). Never blocks: the file is
// opened without waiting, and anything but a regular file is refused before
// a byte is read (a folder: EISDIR; a FIFO, device or socket:
// Errc::kNotRegularFile). A missing file gives not_found().
Status ReadRegularFile(const std::string& path, std::string& out, const ReadOptions& options = {});

// Appends `data` to the file, creating it (default permissions) when
// missing. Never blocks and writes only into a regular file: a FIFO, device
// or folder in its place is refused (Errc::kNotRegularFile / EISDIR) and
// nothing is written.
Status AppendToFile(const std::string& path, std::string_view data);

// Who may read a file that WriteFileAtomically creates.
enum class NewFileAccess {
  kDefault,  // the usual permissions (the umask decides)
  // Its owner alone (0600); 0660 in a folder its group shares (group-writable
  // with the set-group-ID bit, as the package's folder is), so that the
  // group's members who may write the folder may also use the file. On
  // Windows the folder's access list decides, as for every file.
  kPrivate,
};

// Replaces the file's content atomically: the text goes to a temporary file
// in the same folder, is flushed to disk and renamed over the old file, so a
// reader sees either the old or the new content, never a mix, and a failure
// leaves at most a stray temporary file. The new file keeps the old one's
// permission bits (a new file gets those `access` asks for); the temporary
// file is readable by nobody else while it is written. When `path` is a
// symbolic link the file it points to is replaced and the link kept.
Status WriteFileAtomically(const std::string& path, std::string_view content,
                           NewFileAccess access = NewFileAccess::kDefault);

// Creates one folder (default permissions). Ok when it already exists as a
// folder (or a link to one); ENOTDIR when something else is in its place.
Status CreateFolder(const std::string& path);

// Creates the folder and any missing parents, new ones private to the user
// (as for per-user configuration folders). The failure names the folder that
// could not be created.
Status CreateFolders(const std::string& path);

// Deletes one file (or link; never a folder's content). A missing file gives
// not_found(), which callers usually ignore.
Status RemoveFile(const std::string& path);

// Whether `path` names a place without a current folder to start from. On
// Linux: it starts with "/". On Windows: it starts with a drive letter and
// ":" followed by a backslash or "/" (C:\Zelcora, C:/Zelcora), or with two
// separators (UNC paths such as \\servidor\zelcora or //servidor/zelcora,
// and \\?\ paths); anything else (x.db, C:x.db, \x.db) is relative. The
// one place that judges it.
bool IsAbsolutePath(std::string_view path);

// The absolute path with every link, "." and ".." resolved; "" when the
// path does not exist or cannot be resolved.
std::string CanonicalPath(const std::string& path);

struct DirEntry {
  std::string name;  // never "." or ".."
  // The entry itself (a link is kSymlink, not what it points to). kUnknown
  // only when the entry vanished or cannot be examined.
  FileKind kind = FileKind::kUnknown;
};

// Lists one folder, entry by entry, in the order the system gives them.
// Holds the folder open (one descriptor) from Open until destruction.
class DirectoryReader {
 public:
  DirectoryReader();
  ~DirectoryReader();
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // Opens the folder (following links). On failure Next returns false.
  Status Open(const std::string& path);
  // Device and inode of the folder actually opened (size and times too).
  const FileIdentity& identity() const;
  // The next entry; false at the end or after a read error.
  bool Next(DirEntry& entry);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sz::platform
