// Helpers shared by the Windows implementation only: UTF-8 <-> UTF-16 at the
// system boundary, paths in the form that lifts the 260-character limit,
// handles that close themselves, and Windows error codes as Status.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/files.h"

namespace sz::platform::win32 {

// Strict conversions: text that is not valid UTF-8 (or UTF-16) gives false.
bool Utf8ToWide(std::string_view text, std::wstring& out);
bool WideToUtf8(std::wstring_view text, std::string& out);
std::wstring Widen(std::string_view text);   // invalid input: empty
std::string Narrow(std::wstring_view text);  // invalid input: U+FFFD in place

// The path as the system takes it: UTF-16, backslashes, made absolute and
// normalised (repeated separators, ".", "..") and given the "\\?\" (or
// "\\?\UNC\") prefix, so that paths of any length up to the system's own
// limit work and every name is the file's own: a name ending in a dot or a
// space, or named like a device (CON.xml, aux.xml, COM1.xml), is reached as
// it is. False when the path is not valid UTF-8 or cannot be made absolute.
bool SystemPath(const std::string& path, std::wstring& out);

// A path the system gave back, without the "\\?\" prefix, in UTF-8.
std::string FromSystemPath(std::wstring_view path);
// The same with "/" separators, as the rest of the program joins paths
// ("C:/Programa/synczelcora.exe", "//server/share/x").
std::string FromSystemPathSlashed(std::wstring_view path);
// UTF-16 with the system's own separators, for texts other programs read
// (a shortcut's target, a registry value).
std::wstring NativeSeparators(std::string_view path);

// Win32 error -> a Status. Errors with a portable meaning (not found,
// access denied, in use by another program...) travel as std::errc codes so
// that callers compare them on every system; the rest keep the system's code.
std::error_code ErrorCode(DWORD error);
Status Fail(std::string context, DWORD error = GetLastError());

// 100 ns ticks since 1601 -> nanoseconds since 1970.
int64_t FileTimeToNs(LARGE_INTEGER t);

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void Reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Identity and kind of an open file or folder.
bool IdentityOfHandle(HANDLE h, FileIdentity& id, DWORD* attributes = nullptr, DWORD* reparse_tag = nullptr);

// Symbolic links and junctions (mount points) are the links a walk may meet.
inline bool IsLinkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

}  // namespace sz::platform::win32
