// One running copy per user session: an exclusive lock on the lock file
// "SyncZelcora.lock" in a folder that only the user can write (the session's
// runtime folder, else ~/.cache/SyncZelcora; see platform::SessionLockPath),
// so that no other user can take it first. The lock is held for the life of
// the object, normally the whole process, and the system frees it if the
// process dies.
#pragma once

#include <string>

#include "platform/locks.h"

namespace sz::app {

class SingleInstance {
 public:
  SingleInstance() = default;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // False when another process holds the lock, and also when the lock cannot
  // be taken at all (no private folder for it, a lock file that cannot be
  // opened): problem() then says why, and start-up stops rather than risk a
  // second copy.
  bool Acquire();
  // "" when Acquire succeeded or another copy holds the lock.
  const std::string& problem() const { return problem_; }

  static std::string LockFilePath();

 private:
  platform::ExclusiveFileLock lock_;
  std::string problem_;
};

inline constexpr const char* kAlreadyRunning = "Já existe uma instância da aplicação em execução.";

}  // namespace sz::app
