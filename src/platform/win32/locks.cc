// Locks on Windows: a byte-range lock (LockFileEx) on a file's name or on the
// file itself, and the session's claims (a named mutex).
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/locks.h"
#include "platform/win32/win_util.h"

namespace sz::platform {

using win32::Handle;

bool ClaimInSession(std::string_view name) {
  // Without the "Global\" or "Local\" prefix the mutex lives in the
  // session's own namespace. Its handle stays open until the process ends.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, win32::Widen(name).c_str());
  return !(mutex && GetLastError() == ERROR_ALREADY_EXISTS);
}

// Locks the byte at `offset` of the open file without waiting; the handle
// passes to `*held` once locked. Both lock kinds below end this way.
template <class Result>
Result LockOneByte(Handle& h, uint64_t offset, const std::string& path, Status* status, intptr_t* held) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return Result::kHeldElsewhere;
    if (status) *status = win32::Fail("Unable to lock " + path, err);
    return Result::kUnavailable;
  }
  *held = reinterpret_cast<intptr_t>(h.Release());
  return Result::kAcquired;
}


ExclusiveFileLock::~ExclusiveFileLock() { Release(); }

void ExclusiveFileLock::Release() {
  if (handle_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

// The folder's permissions decide who may open the file, for both kinds.
ExclusiveFileLock::Result ExclusiveFileLock::TryAcquire(const std::string& path, Status* status, Sharing) {
  if (handle_ >= 0) return Result::kAcquired;
  std::wstring wpath;
  if (!win32::SystemPath(path, wpath)) {
    if (status) *status = Status::Fail(std::make_error_code(std::errc::no_such_file_or_directory), path);
    return Result::kUnavailable;
  }
  // Not inherited by programs we start; a link in the lock file's place is
  // opened as itself, never followed.
  Handle h(CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    if (status) *status = win32::Fail("Unable to open the lock file " + path);
    return Result::kUnavailable;
  }
  return LockOneByte<Result>(h, 0, path, status, &handle_);
}

namespace {

// The byte the lock lies on: far past any content, and past SQLite's locks
// (1 GiB and the 510 bytes after it); Windows' locks are mandatory, so it
// must be a byte nobody reads or writes.
constexpr uint64_t kIdentityLockByte = 0x7FFFFFFF00000000ULL;

}  // namespace

FileIdentityLock::~FileIdentityLock() { Release(); }

// Closing one handle leaves the locks of the file's other handles (SQLite's)
// alone on Windows, so each lock has a handle of its own.
void FileIdentityLock::Release() {
  if (handle_ < 0) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kIdentityLockByte);
  at.OffsetHigh = static_cast<DWORD>(kIdentityLockByte >> 32);
  UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
  handle_ = -1;
}

FileIdentityLock::Result FileIdentityLock::TryAcquire(const std::string& path, Status* status) {
  if (handle_ >= 0) return Result::kAcquired;
  std::wstring wpath;
  if (!win32::SystemPath(path, wpath)) {
    if (status) *status = Status::Fail(std::make_error_code(std::errc::no_such_file_or_directory), path);
    return Result::kUnavailable;
  }
  // Links are followed: every name of the file leads to it. Opened for
  // writing (a lock of the file is for those who may change it), sharing
  // everything SQLite asks for, and not inherited by programs we start.
  Handle h(CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    if (status) *status = win32::Fail("Unable to open " + path + " for writing");
    return Result::kUnavailable;
  }
  if (GetFileType(h.get()) != FILE_TYPE_DISK) {
    if (status) *status = Status::Fail(std::make_error_code(std::errc::invalid_argument), "Unable to lock " + path);
    return Result::kUnavailable;
  }
  return LockOneByte<Result>(h, kIdentityLockByte, path, status, &handle_);
}

// Windows keeps no owner of a byte-range lock that another process could ask for.
std::string FileIdentityLock::Holder(const std::string&) { return ""; }

std::string SessionLockPath(std::string_view name) {
  // The user's own temporary folder; the session number keeps sessions of
  // one user on a terminal server apart.
  wchar_t temp[MAX_PATH + 2] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  std::string folder = n > 0 && n <= MAX_PATH ? win32::FromSystemPathSlashed(std::wstring_view(temp, n)) : "./";
  if (!folder.empty() && folder.back() != '/') folder += '/';
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return folder + std::string(name) + "-" + std::to_string(session) + ".lock";
}

}  // namespace sz::platform
