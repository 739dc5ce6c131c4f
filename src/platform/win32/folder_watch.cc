// ReadDirectoryChangesW: one overlapped, recursive request per root, always
// re-armed after it completes. The buffer is 64 KiB, the most a request on a
// network folder accepts.
#include "platform/folder_watch.h"

#include <map>
#include <utility>

#include "platform/win32/win_util.h"

namespace sz::platform {

namespace {

// Each Root's buffer holds this as 16384 DWORDs, and every request is given this byte count.
constexpr DWORD kBufferBytes = 64 * 1024;
// Only names, writes and sizes are watched, so attribute, security and access-time changes
// complete no request.
constexpr DWORD kFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

using win32::Handle;

// Wine's ReadDirectoryChangesW takes requests and may complete none of
// them: under Wine every folder is walked as before.
bool UnderWine() {
  // GetModuleHandleW only looks up a module that is already loaded, and ntdll always is; the
  // export is looked for, never called.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Returns an empty string when the folder's change notices are relied on, else the reason to show.
// "\\?\UNC\srv\x" loses its four-character prefix and then matches "UNC\" case-insensitively;
// "\\?\C:\x" becomes "C:\x" and goes on to the drive check.
std::string UntrustedWatchReason(const std::string& folder) {
  if (UnderWine()) return "avisos de mudança do Wine não são confiáveis";
  std::string path = folder;
  // "\\?\C:\x" is a local path in the long form; "\\?\UNC\server\x" is not.
  if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] == '?' && IsSeparator(path[3])) {
    path = path.substr(4);
    if (path.size() >= 4 && _strnicmp(path.c_str(), "UNC", 3) == 0 && IsSeparator(path[3])) {
      return "pasta de rede (caminho UNC)";
    }
  } else if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    return "pasta de rede (caminho UNC)";
  }
  if (path.size() >= 2 && path[1] == ':') {
    // For "Z:/x" this builds the root "Z:\" whose drive type is asked.
    const wchar_t drive[] = {static_cast<wchar_t>(path[0]), L':', L'\\', 0};
    if (GetDriveTypeW(drive) == DRIVE_REMOTE) {
      return std::string("unidade de rede mapeada (") + path[0] + ":)";
    }
  }
  return {};
}

struct FolderWatch::Impl {
  struct Root {
    std::string path;
    Handle dir;
    Handle event;
    OVERLAPPED ov{};
    // The buffer is stored as DWORDs so it is DWORD-aligned, as ReadDirectoryChangesW requires.
    std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));
  };
  // Ids come from next_id and are never reused, so a removed root's id never names a later root.
  std::map<size_t, std::unique_ptr<Root>> roots;
  // The wake event is auto-reset, so one Wake releases one Wait.
  Handle wake{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  size_t next_id = 0;

  static Status Arm(Root& root) {
    // The root's event is manual-reset, so it is cleared before re-arming; otherwise the next Wait
    // would return at once.
    ResetEvent(root.event.get());
    root.ov = {};
    root.ov.hEvent = root.event.get();
    // TRUE watches the whole tree below the root, not only its direct entries.
    if (!ReadDirectoryChangesW(root.dir.get(), root.buffer.data(), kBufferBytes, TRUE, kFilter, nullptr, &root.ov,
                               nullptr)) {
      return win32::Fail("Unable to watch " + root.path);
    }
    return Status::Ok();
  }
  static void Cancel(Root& root) {
    DWORD bytes = 0;
    // ERROR_NOT_FOUND means no request is pending. Otherwise the call blocks until the request
    // ends, so the system no longer writes into buffer or ov once the Root is freed.
    if (CancelIoEx(root.dir.get(), &root.ov) || GetLastError() != ERROR_NOT_FOUND) {
      GetOverlappedResult(root.dir.get(), &root.ov, &bytes, TRUE);
    }
  }
  void Collect(size_t id, Root& root, std::vector<WatchEvent>& out);
  void Parse(size_t id, const Root& root, DWORD bytes, std::vector<WatchEvent>& out);
};

void FolderWatch::Impl::Parse(size_t id, const Root& root, DWORD bytes, std::vector<WatchEvent>& out) {
  const auto* base = reinterpret_cast<const char*>(root.buffer.data());
  for (DWORD at = 0; at < bytes;) {
    const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
    // Removals and the old names of renames are dropped.
    if (info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_MODIFIED ||
        info->Action == FILE_ACTION_RENAMED_NEW_NAME) {
      // FileNameLength counts bytes, not characters. The name is relative to the root: root
      // "C:/docs" with "a\b.xml" gives "C:/docs/a/b.xml".
      std::string name = win32::Narrow(std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
      for (char& c : name) {
        if (c == '\\') c = '/';
      }
      std::string path = root.path + "/" + name;
      // A folder is "modified" whenever an entry in it changes; that entry
      // is reported itself.
      std::wstring wide;
      // The INVALID_FILE_ATTRIBUTES test is needed because its all-ones value has the directory
      // bit set. A path gone since the change is therefore still reported.
      const bool folder_touched = info->Action == FILE_ACTION_MODIFIED && win32::SystemPath(path, wide) &&
                                  (GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                  GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
      if (!folder_touched) out.push_back({id, WatchEvent::Kind::kChanged, std::move(path), {}});
    }
    if (info->NextEntryOffset == 0) break;
    at += info->NextEntryOffset;
  }
}

// Takes a completed request's events and arms the next one.
void FolderWatch::Impl::Collect(size_t id, Root& root, std::vector<WatchEvent>& out) {
  DWORD bytes = 0;
  // FALSE means this never blocks; a request still pending is left for a later Wait.
  if (!GetOverlappedResult(root.dir.get(), &root.ov, &bytes, FALSE)) {
    const DWORD error = GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return;
    // ERROR_NOTIFY_ENUM_DIR is treated like an overflow and reported as kLost below.
    if (error != ERROR_NOTIFY_ENUM_DIR) {
      // The folder deleted, its volume gone, the share cut off.
      out.push_back({id, WatchEvent::Kind::kBroken, {}, win32::Fail("The watched folder " + root.path + " failed", error)});
      // Erasing frees root, so nothing may touch it after this point.
      roots.erase(id);
      return;
    }
    bytes = 0;
  }
  if (bytes == 0) {
    // More changes than the buffer held: the system kept none of them.
    out.push_back({id, WatchEvent::Kind::kLost, {}, {}});
  } else {
    Parse(id, root, bytes, out);
  }
  if (Status s = Arm(root); !s.ok()) {
    out.push_back({id, WatchEvent::Kind::kBroken, {}, std::move(s)});
    roots.erase(id);
  }
}

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {}

// Each pending request is cancelled and waited for before the map frees the buffers it writes
// into.
FolderWatch::~FolderWatch() {
  for (auto& [id, root] : impl_->roots) Impl::Cancel(*root);
}

Status FolderWatch::Add(const std::string& root, size_t& id) {
  std::wstring wide;
  if (!win32::SystemPath(root, wide)) {
    return Status::Fail(std::make_error_code(std::errc::invalid_argument), "Unable to watch " + root);
  }
  auto entry = std::make_unique<Impl::Root>();
  entry->path = root;
  entry->dir.Reset(CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!entry->dir.valid()) return win32::Fail("Unable to watch " + root);
  entry->event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!entry->event.valid()) return win32::Fail("Unable to watch " + root);
  // The wake event takes one wait slot. With 62 roots a 63rd is accepted, making 64 handles, and
  // the next one is refused.
  if (impl_->roots.size() + 1 >= MAXIMUM_WAIT_OBJECTS) {
    return Status::Fail(std::make_error_code(std::errc::too_many_files_open), "Unable to watch " + root);
  }
  // The id is handed out only once the first request is armed; on any earlier failure, entry and
  // its handles are freed.
  if (Status s = Impl::Arm(*entry); !s.ok()) return s;
  id = impl_->next_id++;
  impl_->roots[id] = std::move(entry);
  return Status::Ok();
}

void FolderWatch::Remove(size_t id) {
  auto it = impl_->roots.find(id);
  if (it == impl_->roots.end()) return;
  Impl::Cancel(*it->second);
  impl_->roots.erase(it);
}

Status FolderWatch::Wait(int timeout_ms, std::vector<WatchEvent>& out) {
  // The wake event comes first, and a negative timeout waits without limit.
  std::vector<HANDLE> handles{impl_->wake.get()};
  for (const auto& [id, root] : impl_->roots) handles.push_back(root->event.get());
  const DWORD rc = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                          timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  // A timeout is not an error, so every root is still collected.
  if (rc == WAIT_FAILED) return win32::Fail("Unable to wait for folder changes");
  // Ids are copied first because Collect may erase roots from the map during the loop.
  std::vector<size_t> ids;
  for (const auto& [id, root] : impl_->roots) ids.push_back(id);
  for (size_t id : ids) {
    auto it = impl_->roots.find(id);
    if (it != impl_->roots.end()) impl_->Collect(id, *it->second, out);
  }
  return Status::Ok();
}

void FolderWatch::Wake() { SetEvent(impl_->wake.get()); }

}  // namespace sz::platform
