// One running copy per user session: an exclusive lock on the lock file
// "SyncZelcora.lock" in $XDG_RUNTIME_DIR (or /tmp/SyncZelcora-<uid>.lock when
// that is not set; see platform::SessionLockPath). The lock is held for the
// life of the object, normally the whole process, and the system frees it if
// the process dies.
#pragma once

#include <string>

#include "platform/platform.h"

namespace sz::app {

class SingleInstance {
 public:
  SingleInstance() = default;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // False when another process holds the lock. A lock file that cannot be
  // opened at all counts as no other copy running (start-up goes on).
  bool Acquire();

  static std::string LockFilePath();

 private:
  platform::ExclusiveFileLock lock_;
};

inline constexpr const char* kAlreadyRunning = "Já existe uma instância da aplicação em execução.";

}  // namespace sz::app
