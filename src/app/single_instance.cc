/*
 * Takes the per-session lock through platform::ExclusiveFileLock and records in problem_ why the
 * question could not be answered, so the caller can tell a second copy from a failure.
 */
#include "app/single_instance.h"

namespace sz::app {

namespace {
constexpr char kCannotTell[] = "Não foi possível verificar se já existe uma instância da aplicação: ";
}

std::string SingleInstance::LockFilePath() { return platform::SessionLockPath("SyncZelcora"); }

bool SingleInstance::Acquire() {
  problem_.clear();
  const std::string path = LockFilePath();
  if (path.empty()) {
    problem_ = std::string(kCannotTell) +
               "nenhuma pasta só do usuário para o arquivo de trava ($XDG_RUNTIME_DIR ou ~/.cache/SyncZelcora).";
    return false;
  }
  platform::Status status;
  switch (lock_.TryAcquire(path, &status)) {
    case platform::ExclusiveFileLock::Result::kAcquired:
      return true;
    // Another copy holds the lock: problem_ stays empty, so main shows kAlreadyRunning instead.
    case platform::ExclusiveFileLock::Result::kHeldElsewhere:
      return false;
    case platform::ExclusiveFileLock::Result::kUnavailable:
      break;
  }
  problem_ = kCannotTell + status.message();
  return false;
}

}  // namespace sz::app
