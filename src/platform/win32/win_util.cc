#include "platform/win32/win_util.h"

#include <cerrno>
#include <vector>

namespace sz::platform::win32 {

bool Utf8ToWide(std::string_view text, std::wstring& out) {
  out.clear();
  if (text.empty()) return true;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(),
                             n) == n;
}

bool WideToUtf8(std::wstring_view text, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(),
                             n, nullptr, nullptr) == n;
}

std::wstring Widen(std::string_view text) {
  std::wstring out;
  if (!Utf8ToWide(text, out)) out.clear();
  return out;
}

std::string Narrow(std::wstring_view text) {
  std::string out;
  if (WideToUtf8(text, out)) return out;
  // A name with an unpaired surrogate: shown with U+FFFD in its place.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

// `full` (a drive path such as C:\x\y or a UNC path such as
// \\server\share\x) with repeated separators, "." and ".." resolved as the
// system would, but every name kept exactly as given: the Win32 rules that
// drop a trailing dot or space from a name and make CON, AUX, COM1... a
// device do not apply to a path in the long form (prefix \\?\), so "sub."
// and "CON.xml" reach the files of those names.
std::wstring ResolvedLongPath(std::wstring_view full) {
  const bool unc = full.starts_with(L"\\\\");
  size_t root_end = 3;  // the drive and its separator
  if (unc) {
    // The server's and the share's names both belong to the root.
    root_end = full.find(L'\\', 2);
    root_end = root_end == std::wstring_view::npos ? full.size() : full.find(L'\\', root_end + 1);
    if (root_end == std::wstring_view::npos) root_end = full.size();
  }
  std::wstring out = unc ? L"\\\\?\\UNC\\" + std::wstring(full.substr(2, root_end - 2)) : L"\\\\?\\" + std::wstring(full.substr(0, 2));
  const size_t root_size = out.size();
  for (size_t pos = root_end; pos < full.size();) {
    size_t end = full.find(L'\\', pos);
    if (end == std::wstring_view::npos) end = full.size();
    const std::wstring_view name = full.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == L".") continue;
    if (name == L"..") {
      const size_t cut = out.rfind(L'\\');
      if (out.size() > root_size && cut != std::wstring::npos && cut >= root_size) out.resize(cut);
      continue;
    }
    out += L'\\';
    out += name;
  }
  if (!unc && out.size() == root_size) out += L'\\';  // without it: the volume, not its root folder
  return out;
}

bool IsDriveAbsolute(std::wstring_view p) {
  return p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' &&
         p[2] == L'\\';
}

}  // namespace

bool SystemPath(const std::string& path, std::wstring& out) {
  std::wstring wide;
  if (path.empty() || !Utf8ToWide(path, wide)) return false;
  for (auto& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) {
    out = std::move(wide);
    return true;
  }
  if (IsDriveAbsolute(wide) || wide.starts_with(L"\\\\")) {
    out = ResolvedLongPath(wide);
    return true;
  }
  // A relative path: below the current folder, whose own path is already
  // in the system's form.
  if (!wide.starts_with(L'\\') && !(wide.size() >= 2 && wide[1] == L':')) {
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    std::wstring current(size, L'\0');
    const DWORD got = size ? GetCurrentDirectoryW(size, current.data()) : 0;
    if (got > 0 && got < size) {
      current.resize(got);
      if (current.starts_with(L"\\\\?\\UNC\\")) current = L"\\" + current.substr(7);
      else if (current.starts_with(L"\\\\?\\")) current = current.substr(4);
      if (IsDriveAbsolute(current) || current.starts_with(L"\\\\")) {
        out = ResolvedLongPath(current + L"\\" + wide);
        return true;
      }
    }
  }
  // "C:x" (in the current folder of drive C) and a path starting with one
  // separator (at the current drive's root): as the system resolves them.
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return false;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return false;
  full.resize(n);
  if (full.rfind(L"\\\\", 0) == 0) {
    out = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    out = L"\\\\?\\" + full;
  }
  return true;
}

std::string FromSystemPath(std::wstring_view path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return "\\\\" + Narrow(path.substr(8));
  if (path.rfind(L"\\\\?\\", 0) == 0) return Narrow(path.substr(4));
  return Narrow(path);
}

std::string FromSystemPathSlashed(std::wstring_view path) {
  std::string out = FromSystemPath(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::wstring NativeSeparators(std::string_view path) {
  std::wstring out = Widen(path);
  for (auto& c : out) {
    if (c == L'/') c = L'\\';
  }
  return out;
}

std::error_code ErrorCode(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:  // a file where a folder on the path was expected
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::device_or_resource_busy);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_FILENAME_EXCED_RANGE:
      return std::make_error_code(std::errc::filename_too_long);
    case ERROR_NO_UNICODE_TRANSLATION:
      return std::make_error_code(std::errc::illegal_byte_sequence);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return std::make_error_code(std::errc::not_enough_memory);
    case ERROR_CANT_RESOLVE_FILENAME:
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    default:
      return {static_cast<int>(error), std::system_category()};
  }
}

Status Fail(std::string context, DWORD error) { return Status::Fail(ErrorCode(error), std::move(context)); }

int64_t FileTimeToNs(LARGE_INTEGER t) {
  constexpr int64_t kEpochDelta = 116444736000000000LL;  // 1601 -> 1970 in 100 ns
  return (t.QuadPart - kEpochDelta) * 100;
}

bool IdentityOfHandle(HANDLE h, FileIdentity& id, DWORD* attributes, DWORD* reparse_tag) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return false;
  if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) return false;
  FILE_ID_INFO file_id{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &file_id, sizeof file_id)) {
    id.dev = file_id.VolumeSerialNumber;
    uint64_t lo = 0, hi = 0;
    static_assert(sizeof file_id.FileId.Identifier == 16);
    memcpy(&lo, file_id.FileId.Identifier, 8);
    memcpy(&hi, file_id.FileId.Identifier + 8, 8);
    id.ino = lo ^ (hi * 0x9E3779B97F4A7C15ULL);  // 128-bit ids (ReFS) folded; NTFS uses the low half
  } else {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return false;
    id.dev = info.dwVolumeSerialNumber;
    id.ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  id.size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  id.mtime_ns = FileTimeToNs(basic.LastWriteTime);
  id.ctime_ns = FileTimeToNs(basic.ChangeTime);
  if (attributes) *attributes = basic.FileAttributes;
  if (reparse_tag) {
    *reparse_tag = 0;
    if (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      FILE_ATTRIBUTE_TAG_INFO tag{};
      if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) *reparse_tag = tag.ReparseTag;
    }
  }
  return true;
}

}  // namespace sz::platform::win32
