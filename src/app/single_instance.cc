#include "app/single_instance.h"

namespace sz::app {

std::string SingleInstance::LockFilePath() { return platform::SessionLockPath("SyncZelcora"); }

bool SingleInstance::Acquire() {
  // A lock file that cannot be opened at all counts as no other copy running.
  return lock_.TryAcquire(LockFilePath()) != platform::ExclusiveFileLock::Result::kHeldElsewhere;
}

}  // namespace sz::app
