// Change notifications for folder trees: the system tells which paths under
// a watched folder were written, created, renamed into it, and when it can no
// longer tell (events lost, the folder itself gone). Linux: inotify, one
// watch per folder of the tree. Windows: ReadDirectoryChangesW on the root,
// recursive, overlapped.
//
// A notification is a hint, never a proof: callers still read the disk. A
// path reported may be gone again, and a path may be reported more than once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

namespace sz::platform {

// Why changes under `folder` cannot be learnt from notifications, in words
// for the log, or "" when they can: a network file system (Linux: NFS,
// CIFS/SMB, FUSE, 9P and the like, by the file system's type; Windows: a UNC
// path or a mapped network drive), whose notifications miss what other
// machines write. A folder that cannot be examined gives "" (the watch
// itself then says what is wrong).
std::string UntrustedWatchReason(const std::string& folder);

struct WatchEvent {
  enum class Kind {
    kChanged,  // `path` (a file or a folder) was written, created or renamed into the tree
    kLost,     // events of this root were lost: anything may have changed
    kBroken,   // the root itself was deleted, renamed or unmounted, or its
               // tree could not be watched further (`reason` says why): no
               // more events come for it
  };
  size_t root = 0;   // the id Add gave
  Kind kind = Kind::kChanged;
  std::string path;  // kChanged: root + "/" + the path below it ("/"-joined)
  Status reason;     // kBroken
};

class FolderWatch {
 public:
  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Starts watching the tree under `root` (a folder, links not followed
  // below it); `id` names it in events. Fails when the folder cannot be
  // watched; on Linux, running out of the user's watches
  // (fs.inotify.max_user_watches) gives std::errc::no_space_on_device, and
  // the watches set for this root are removed again.
  Status Add(const std::string& root, size_t& id);
  // Stops watching a root; its events not yet taken are dropped.
  void Remove(size_t id);

  // Waits until events come, Wake is called or `timeout_ms` passes (0: does
  // not wait, -1: no limit); appends what came to `out`. Not thread-safe
  // except for Wake. A failure of the waiting itself comes back as a Status.
  Status Wait(int timeout_ms, std::vector<WatchEvent>& out);
  // Ends a Wait in progress (or the next one) early. Any thread.
  void Wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sz::platform
