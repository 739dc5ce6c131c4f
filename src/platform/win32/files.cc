// Files and folders on Windows: UTF-16 paths with the long-path prefix,
// identities from the open handle.
#include <windows.h>

#include <atomic>
#include <cerrno>

#include "platform/files.h"
#include "platform/win32/win_util.h"

namespace sz::platform {
namespace {

using win32::Handle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Status Errno(std::string context, std::errc err) {
  return Status::Fail(std::make_error_code(err), std::move(context));
}

// Opens for looking at attributes only: never disturbs another program's use.
Handle OpenForQuery(const std::wstring& wpath, bool follow_links) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // folders too
  if (!follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return Handle(CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

FileKind KindOf(DWORD attributes, DWORD reparse_tag, bool link_itself) {
  if (link_itself && win32::IsLinkTag(reparse_tag)) return FileKind::kSymlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::kOther;
  return FileKind::kRegular;
}

// "Path not found" also comes back when a folder on the path is a file; that
// is told apart (ENOTDIR), as other systems do, by looking at the nearest
// part of the path that exists. Only on this failure, so it costs nothing
// otherwise.
Status OpenFailure(std::string context, const std::wstring& wpath, DWORD err) {
  if (err == ERROR_PATH_NOT_FOUND || err == ERROR_DIRECTORY) {
    std::wstring part = wpath;
    for (;;) {
      auto slash = part.find_last_of(L'\\');
      if (slash == std::wstring::npos || slash <= 7) break;  // at "\\?\C:\"
      part.resize(slash);
      DWORD attributes = GetFileAttributesW(part.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) continue;
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Errno(std::move(context), std::errc::not_a_directory);
      break;
    }
  }
  return win32::Fail(std::move(context), err);
}

Status WriteAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return win32::Fail("Unable to write " + path);
    data.remove_prefix(written);
  }
  return Status::Ok();
}

}  // namespace

Status GetFileInfo(const std::string& path, FileInfo& info, bool follow_links) {
  info = {};
  const std::string context = "Unable to examine " + path;
  std::wstring wpath;
  if (!win32::SystemPath(path, wpath)) return Errno(context, std::errc::no_such_file_or_directory);
  Handle h = OpenForQuery(wpath, follow_links);
  if (!h.valid()) return OpenFailure(context, wpath, GetLastError());
  DWORD attributes = 0, tag = 0;
  if (!win32::IdentityOfHandle(h.get(), info.identity, &attributes, &tag)) return win32::Fail(context);
  info.kind = KindOf(attributes, tag, !follow_links);
  if (info.kind == FileKind::kRegular && GetFileType(h.get()) != FILE_TYPE_DISK) info.kind = FileKind::kOther;
  return Status::Ok();
}

Status ReadRegularFile(const std::string& path, std::string& out, const ReadOptions& options) {
  out.clear();
  const std::string context = "Unable to read " + path;
  std::wstring wpath;
  if (!win32::SystemPath(path, wpath)) return Errno(context, std::errc::no_such_file_or_directory);
  // Other programs may read along but not write: a file still being written
  // by the program that makes it gives a sharing violation (in use) instead
  // of half a document, and nobody can change it while it is read.
  DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN;
  if (!options.follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  Handle h(CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h.valid()) {
    DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED) {
      // A folder opened as a file is refused with "access denied".
      DWORD attributes = GetFileAttributesW(wpath.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return Errno(context, std::errc::is_a_directory);
      }
    }
    return OpenFailure(context, wpath, err);
  }
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return Status::Fail(Errc::kNotRegularFile, context);
  FileIdentity id;
  DWORD attributes = 0, tag = 0;
  if (!win32::IdentityOfHandle(h.get(), id, &attributes, &tag)) return win32::Fail(context);
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Errno(context, std::errc::is_a_directory);
  if (!options.follow_links && win32::IsLinkTag(tag)) return Errno(context, std::errc::too_many_symbolic_link_levels);
  if (id.size > options.max_bytes) return Status::Fail(Errc::kTooLarge, context);
  if (options.identity) *options.identity = id;
  try {
    out.reserve(static_cast<size_t>(id.size));
  } catch (const std::exception&) {
    return Errno(context, std::errc::not_enough_memory);
  }
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      out.clear();
      return win32::Fail(context, err);
    }
    if (n == 0) break;
    if (out.size() + n > options.max_bytes) {
      out.clear();
      return Status::Fail(Errc::kTooLarge, context);
    }
    out.append(buf, n);
  }
  return Status::Ok();
}

Status AppendToFile(const std::string& path, std::string_view data) {
  const std::string context = "Unable to write " + path;
  std::wstring wpath;
  if (!win32::SystemPath(path, wpath)) return Errno(context, std::errc::no_such_file_or_directory);
  Handle h(CreateFileW(wpath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    DWORD err = GetLastError();
    DWORD attributes = GetFileAttributesW(wpath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Errno(context, std::errc::is_a_directory);
    }
    return OpenFailure(context, wpath, err);
  }
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return Status::Fail(Errc::kNotRegularFile, context);
  return WriteAll(h.get(), data, path);
}

// The new file's access list is the folder's, as for every file here: the
// installer's per-user folder is the user's alone.
Status WriteFileAtomically(const std::string& path, std::string_view content, NewFileAccess) {
  std::wstring target;
  if (!win32::SystemPath(path, target)) return Errno("Unable to write " + path, std::errc::no_such_file_or_directory);
  // Replace the file a symbolic link points to, not the link itself.
  {
    Handle h = OpenForQuery(target, true);
    if (h.valid()) {
      wchar_t final_path[32768];
      DWORD n = GetFinalPathNameByHandleW(h.get(), final_path, 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n > 0 && n < 32768) target.assign(final_path, n);
    }
  }
  static std::atomic<unsigned> counter{0};
  std::wstring tmp;
  Handle h;
  for (int attempt = 0; attempt < 100 && !h.valid(); ++attempt) {
    tmp = target + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    h.Reset(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid() && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  const DWORD create_error = GetLastError();
  const std::string tmp_name = win32::FromSystemPath(tmp);
  if (!h.valid()) return OpenFailure("Unable to create " + tmp_name, tmp, create_error);
  Status status = WriteAll(h.get(), content, tmp_name);
  if (status.ok() && !FlushFileBuffers(h.get())) status = win32::Fail("Unable to write " + tmp_name);
  h.Reset();
  if (status.ok() && !MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    status = win32::Fail("Unable to replace " + path);
  }
  if (!status.ok()) DeleteFileW(tmp.c_str());
  return status;
}

Status CreateFolder(const std::string& path) {
  const std::string context = "Unable to create the folder " + path;
  std::wstring wpath;
  if (!win32::SystemPath(path, wpath)) return Errno(context, std::errc::no_such_file_or_directory);
  if (CreateDirectoryW(wpath.c_str(), nullptr)) return Status::Ok();
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    DWORD attributes = GetFileAttributesW(wpath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return Status::Ok();
    return Errno(context, std::errc::not_a_directory);
  }
  return OpenFailure(context, wpath, err);
}

Status CreateFolders(const std::string& path) {
  std::wstring wpath;
  if (!win32::SystemPath(path, wpath)) {
    return Errno("Unable to create the folder " + path, std::errc::no_such_file_or_directory);
  }
  // Walk down from the first component after the root ("\\?\C:\" or
  // "\\?\UNC\server\share\").
  size_t start = wpath.rfind(L"\\\\?\\UNC\\", 0) == 0 ? wpath.find(L'\\', wpath.find(L'\\', 8) + 1) : 7;
  if (start == std::wstring::npos) start = wpath.size();
  for (size_t pos = start; pos <= wpath.size(); ++pos) {
    if (pos != wpath.size() && wpath[pos] != L'\\') continue;
    std::wstring part = wpath.substr(0, pos);
    if (part.size() <= 7) continue;
    DWORD attributes = GetFileAttributesW(part.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      return Errno("Unable to create the folder " + win32::FromSystemPath(part), std::errc::not_a_directory);
    }
    if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return win32::Fail("Unable to create the folder " + win32::FromSystemPath(part));
    }
  }
  return Status::Ok();
}

Status RemoveFile(const std::string& path) {
  const std::string context = "Unable to delete " + path;
  std::wstring wpath;
  if (!win32::SystemPath(path, wpath)) return Errno(context, std::errc::no_such_file_or_directory);
  if (DeleteFileW(wpath.c_str())) return Status::Ok();
  DWORD err = GetLastError();
  // A link to a folder is removed as a folder entry, never the folder's content.
  DWORD attributes = GetFileAttributesW(wpath.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (RemoveDirectoryW(wpath.c_str())) return Status::Ok();
    err = GetLastError();
  }
  return win32::Fail(context, err);
}

bool IsAbsolutePath(std::string_view path) {
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() >= 3 && letter(path[0]) && path[1] == ':' && separator(path[2])) return true;
  return path.size() >= 2 && separator(path[0]) && separator(path[1]);
}

std::string CanonicalPath(const std::string& path) {
  std::wstring wpath;
  if (!win32::SystemPath(path, wpath)) return "";
  Handle h = OpenForQuery(wpath, true);
  if (!h.valid()) return "";
  std::wstring final_path(32768, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h.get(), final_path.data(), static_cast<DWORD>(final_path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= final_path.size()) return "";
  final_path.resize(n);
  return win32::FromSystemPathSlashed(final_path);
}

// ------------------------------------------------------------------- folders

struct DirectoryReader::Impl {
  Handle folder;  // held so the identity stays the folder's being listed
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data{};
  bool have_entry = false;
  FileIdentity identity;
  ~Impl() {
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
  }
};

DirectoryReader::DirectoryReader() : impl_(std::make_unique<Impl>()) {}
DirectoryReader::~DirectoryReader() = default;

Status DirectoryReader::Open(const std::string& path) {
  impl_ = std::make_unique<Impl>();
  const std::string context = "Unable to list " + path;
  std::wstring wpath;
  if (!win32::SystemPath(path, wpath)) return Errno(context, std::errc::no_such_file_or_directory);
  impl_->folder.Reset(OpenForQuery(wpath, true).Release());
  if (!impl_->folder.valid()) return OpenFailure(context, wpath, GetLastError());
  DWORD attributes = 0;
  if (!win32::IdentityOfHandle(impl_->folder.get(), impl_->identity, &attributes)) return win32::Fail(context);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Errno(context, std::errc::not_a_directory);
  // List the folder actually opened, wherever a link on the path led.
  std::wstring final_path(32768, L'\0');
  DWORD n = GetFinalPathNameByHandleW(impl_->folder.get(), final_path.data(), static_cast<DWORD>(final_path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  const auto find_first = [this](std::wstring folder) {
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    folder += L'*';
    return FindFirstFileExW(folder.c_str(), FindExInfoBasic, &impl_->data, FindExSearchNameMatch, nullptr,
                            FIND_FIRST_EX_LARGE_FETCH);
  };
  impl_->find = INVALID_HANDLE_VALUE;
  if (n > 0 && n < final_path.size()) {
    final_path.resize(n);
    impl_->find = find_first(final_path);
  }
  // The name the system gives back may not lead to the folder when its own
  // name ends in a dot or a space (Wine drops them there): the path as given.
  if (impl_->find == INVALID_HANDLE_VALUE) impl_->find = find_first(wpath);
  if (impl_->find == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return Status::Ok();  // nothing at all, not even "."
    return win32::Fail(context, err);
  }
  impl_->have_entry = true;
  return Status::Ok();
}

const FileIdentity& DirectoryReader::identity() const { return impl_->identity; }

bool DirectoryReader::Next(DirEntry& entry) {
  while (impl_->have_entry) {
    const WIN32_FIND_DATAW& d = impl_->data;
    std::wstring_view name = d.cFileName;
    bool dot = name == L"." || name == L"..";
    if (!dot) {
      entry.name = win32::Narrow(name);
      DWORD tag = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? d.dwReserved0 : 0;
      entry.kind = KindOf(d.dwFileAttributes, tag, true);
      // A reparse point whose tag the listing does not give (Wine shows the
      // host's symbolic links so): a link of some kind, which the caller
      // examines before following.
      if ((d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && tag == 0) entry.kind = FileKind::kSymlink;
    }
    impl_->have_entry = FindNextFileW(impl_->find, &impl_->data) != 0;
    if (!dot) return true;
  }
  return false;
}

}  // namespace sz::platform
