// Exclusive locks: on a file's name, on a file itself (whatever name reaches
// it), and the claim of a name within the user's session that keeps a
// second copy of the program from starting.
//
// Paths are UTF-8 strings with "/" separators (on Windows "\\" is taken
// too, and paths the system gives back use "/"). Nothing here throws for an
// operating-system failure: functions return a Status (status.h). Every
// function is safe to call from any thread unless it says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace sz::platform {

// Claims `name` for this process within the user's session until the
// process ends: false when another running process of the session holds it.
// When the system gives no answer the claim counts as made (the program
// starts as the only copy). On Windows a named mutex in the session's
// namespace; elsewhere an exclusive lock on SessionLockPath(name).
bool ClaimInSession(std::string_view name);

// An exclusive advisory lock on a file, held until Release or destruction;
// the system frees it when the process dies. The lock file is never reached
// through a symbolic link and never deleted (deleting it would let two
// processes hold locks on two different files of the same name).
class ExclusiveFileLock {
 public:
  enum class Result { kAcquired, kHeldElsewhere, kUnavailable };
  // Who may take the lock: kPrivate, the user alone (the file is created
  // private to the user); kShared, everyone who may use the folder (the file
  // is created readable by all and opened for reading only, which is all a
  // lock needs), for a lock that guards a file several users share.
  enum class Sharing { kPrivate, kShared };

  ExclusiveFileLock() = default;
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  // Never waits. kUnavailable: the lock file could not be opened at all
  // (`status` says why when given). Acquiring again while held: kAcquired.
  Result TryAcquire(const std::string& path, Status* status = nullptr, Sharing sharing = Sharing::kPrivate);
  void Release();
  bool held() const { return handle_ >= 0; }

 private:
  intptr_t handle_ = -1;
};

// An exclusive lock that belongs to an existing file itself, not to the name
// it was reached by: every name of the file (a symbolic link, a hard link, a
// path through another folder) leads to the one lock, and nothing beside the
// file has to be made. Taking it needs the file open for writing, so only who
// may write the file can hold it. It lies on one byte far past anything a
// database engine reads, writes or locks in the file (SQLite's own locks
// start at 1 GiB and it never locks the whole file): an SQLite register open
// in the same or another process goes on as before. It is a byte-range lock
// owned by the open file (Linux: an open-file-description lock, which NFS
// passes to the server; Windows: LockFileEx), freed when the process dies.
//
// POSIX drops every classic lock a process holds on a file (SQLite's) when
// the process closes any descriptor of that file, so the descriptor opened
// for a file is kept for the life of the process and reused; a second lock
// of one file in one process finds it held. Never waits; use from any thread.
class FileIdentityLock {
 public:
  using Result = ExclusiveFileLock::Result;

  FileIdentityLock() = default;
  ~FileIdentityLock();
  FileIdentityLock(const FileIdentityLock&) = delete;
  FileIdentityLock& operator=(const FileIdentityLock&) = delete;

  // kUnavailable: the file is missing, not a regular file, cannot be opened
  // for writing or cannot be locked there (`status` says why when given).
  Result TryAcquire(const std::string& path, Status* status = nullptr);
  void Release();
  bool held() const { return handle_ >= 0; }

  // Who holds the lock on `path`, as far as the system tells: "processo 123
  // (synczelcora) do usuário maria"; "" when it does not tell (Windows keeps
  // no owner of a lock) or nobody holds it.
  static std::string Holder(const std::string& path);

 private:
  intptr_t handle_ = -1;
};

// Where a lock named `name` for the user's current session lives: a folder
// that only the user can write, so that nobody else can create the lock file
// first or hold it. On Linux the session's runtime folder ($XDG_RUNTIME_DIR)
// when it is such a folder, else the folder SyncZelcora under the user's
// ~/.cache (made private when missing); "" when there is no such folder, and
// then no lock of the session can be trusted.
std::string SessionLockPath(std::string_view name);

}  // namespace sz::platform
