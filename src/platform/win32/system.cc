// The program, the console, the desktop and termination requests on Windows.
#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <mutex>

#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "platform/program.h"
#include "platform/win32/win_util.h"

namespace sz::platform {
namespace {

using win32::Handle;

std::string KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path) out = win32::Narrow(path);
  CoTaskMemFree(path);
  return out;
}

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The entry's name without an extension a caller may have given it.
std::wstring EntryStem(std::string_view entry_name) {
  std::string stem(entry_name);
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  return win32::Widen(stem);
}

// The program a login starts. A console program "name.com" beside its
// window twin "name.exe" (the same program linked for the GUI subsystem)
// names the twin: started at login, the console one would open a console.
std::string WindowProgram(const std::string& exe) {
  constexpr std::string_view kConsole = ".com";
  if (exe.size() <= kConsole.size() ||
      _stricmp(exe.c_str() + exe.size() - kConsole.size(), kConsole.data()) != 0) {
    return exe;
  }
  const std::string twin = exe.substr(0, exe.size() - kConsole.size()) + ".exe";
  std::wstring path;
  if (!win32::SystemPath(twin, path)) return exe;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return exe;
  return twin;
}

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// "Windows 10" at the start of the product name selects the shortcut in the
// Startup folder; other versions get the Run value.
bool UsesStartupShortcut() {
  wchar_t name[256] = {};
  DWORD size = sizeof name;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName",
                   RRF_RT_REG_SZ, nullptr, name, &size) != ERROR_SUCCESS) {
    return false;
  }
  return std::wcsncmp(name, L"Windows 10", 10) == 0;
}

// The program a Run value starts: the quoted first word, or the whole text
// when it is not quoted (as an earlier program wrote it), made absolute and
// normalised so that spellings of one path compare equal.
std::wstring RunValueProgram(std::wstring_view value) {
  std::wstring program(value);
  if (!program.empty() && program.front() == L'"') {
    const size_t end = program.find(L'"', 1);
    program = program.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
  }
  while (!program.empty() && program.back() == L' ') program.pop_back();
  if (program.empty()) return program;
  const DWORD n = GetFullPathNameW(program.c_str(), 0, nullptr, nullptr);
  if (n == 0) return program;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(program.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return program;
  full.resize(got);
  return full;
}

bool SamePath(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Whether the machine-wide Run value `stem` (an earlier program wrote it;
// it needs administrator rights to change) starts `exe`.
bool MachineRunStarts(const std::wstring& stem, const std::string& exe) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kRunKey, stem.c_str(), RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, nullptr,
                   &size) != ERROR_SUCCESS) {
    return false;
  }
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kRunKey, stem.c_str(), RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr,
                   value.data(), &size) != ERROR_SUCCESS) {
    return false;
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  return SamePath(RunValueProgram(value), RunValueProgram(win32::NativeSeparators(exe)));
}

// Deletes the machine-wide Run value `stem` when this user may (an
// administrator); silently nothing otherwise.
void RemoveMachineRunValue(const std::wstring& stem) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, stem.c_str());
  RegCloseKey(key);
}

Status CreateShortcut(const std::string& link_path, const std::string& exe) {
  const std::string context = "Unable to create the shortcut " + link_path;
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  struct Uninit {
    HRESULT hr;
    ~Uninit() {
      if (SUCCEEDED(hr)) CoUninitialize();
    }
  } uninit{init};
  IShellLinkW* link = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link));
  if (FAILED(hr)) return Status::Fail({static_cast<int>(hr), std::system_category()}, context);
  std::wstring target = win32::NativeSeparators(exe);
  std::wstring folder = win32::NativeSeparators(FolderOf(exe)) + L"\\";
  link->SetPath(target.c_str());
  link->SetWorkingDirectory(folder.c_str());
  link->SetArguments(L"");
  IPersistFile* file = nullptr;
  hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
  if (SUCCEEDED(hr)) {
    hr = file->Save(win32::Widen(link_path).c_str(), TRUE);
    file->Release();
  }
  link->Release();
  if (FAILED(hr)) return Status::Fail({static_cast<int>(hr), std::system_category()}, context);
  return Status::Ok();
}

// Termination requests: Ctrl+C, Ctrl+Break, the console closing, log-off and
// shut-down set this event.
HANDLE TerminationEvent() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnConsoleControl(DWORD) {
  SetEvent(TerminationEvent());
  return TRUE;
}

}  // namespace

// ---------------------------------------------------------------- the program

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return win32::FromSystemPathSlashed(buf);
    }
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

std::string Utf8FromWide(std::wstring_view text) { return win32::Narrow(text); }

void UseUtf8ConsoleOutput() {
  SetConsoleOutputCP(CP_UTF8);
  // In text mode the C runtime re-encodes what it writes to a console from
  // the locale's code page, which would garble lines already in UTF-8; in
  // binary mode their bytes reach the console, which reads them as UTF-8
  // (a line feed alone starts a new line there). Unbuffered, the runtime
  // would hand a console one byte at a time, splitting the characters of
  // more than one byte: a buffer sends what each flush holds at once (the
  // console view flushes every line). Files and pipes keep CR LF.
  for (FILE* stream : {stdout, stderr}) {
    const int fd = _fileno(stream);
    if (fd >= 0 && GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) == FILE_TYPE_CHAR) {
      std::fflush(stream);
      _setmode(fd, _O_BINARY);
      std::setvbuf(stream, nullptr, _IOFBF, 1 << 14);
    }
  }
}

void ReleaseOwnConsole() {
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) == 1) FreeConsole();
}

namespace {

// A standard handle that leads somewhere: a file, a pipe, a console.
bool StandardHandleLeads(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// Points one of the C library's standard streams, which led nowhere, at this
// process's console.
void StreamToConsole(FILE* stream, DWORD which) {
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(console), _O_TEXT);
  if (fd < 0) {
    CloseHandle(console);
    return;
  }
  if (_fileno(stream) >= 0) {
    // Bound to a descriptor that led nowhere: that descriptor becomes the console.
    _dup2(fd, _fileno(stream));
    _close(fd);
  } else {
#if defined(_UCRT)
    _close(fd);
    std::freopen("CONOUT$", "w", stream);
#else
    // The older C runtime gives a GUI program's standard streams no
    // descriptor and will not reopen them; the stream takes over one opened
    // on the console, as that runtime's makers describe for GUI programs.
    FILE* opened = _fdopen(fd, "w");
    if (!opened) {
      _close(fd);
      return;
    }
    *stream = *opened;
#endif
  }
  // What asks the system for the standard handles gets the console too.
  if (_fileno(stream) >= 0) SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
}

}  // namespace

void ReachParentConsole() {
  const bool out = StandardHandleLeads(STD_OUTPUT_HANDLE);
  const bool err = StandardHandleLeads(STD_ERROR_HANDLE);
  if (out && err) return;
  // Refused when the parent has no console, or when this process has one
  // already (Wine gives a GUI program its parent's): then that one is used.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return;
  if (!out) StreamToConsole(stdout, STD_OUTPUT_HANDLE);
  if (!err) StreamToConsole(stderr, STD_ERROR_HANDLE);
}

WindowThreadServices::WindowThreadServices()
    : started_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}

WindowThreadServices::~WindowThreadServices() {
  if (started_) CoUninitialize();
}

// ------------------------------------------------------------ the desktop

std::string HomeFolder() {
  std::string home = KnownFolder(FOLDERID_Profile);
  if (home.empty()) {
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    home = profile && *profile ? win32::Narrow(profile) : "C:/";
  }
  for (char& c : home) {
    if (c == '\\') c = '/';
  }
  return home;
}

std::string StartAtLoginEntryPath(std::string_view entry_name) {
  if (!UsesStartupShortcut()) {
    return "HKEY_CURRENT_USER\\" + win32::Narrow(kRunKey) + "\\" + win32::Narrow(EntryStem(entry_name));
  }
  std::string startup = KnownFolder(FOLDERID_Startup);
  if (startup.empty()) return {};
  return startup + "\\" + win32::Narrow(EntryStem(entry_name)) + ".lnk";
}

Status SetStartAtLogin(std::string_view entry_name, bool on, const std::string& program) {
  const std::wstring stem = EntryStem(entry_name);
  const std::string exe = WindowProgram(program);
  if (on && MachineRunStarts(stem, exe)) return Status::Ok();  // started already, for every user
  if (!on) RemoveMachineRunValue(stem);
  if (!UsesStartupShortcut()) {
    // The user's own Run key: the machine's needs administrator rights that
    // users of a terminal server do not have.
    const std::string context = "Unable to set the value " + win32::Narrow(stem) + " under HKEY_CURRENT_USER\\" +
                                win32::Narrow(kRunKey);
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return win32::Fail(context, static_cast<DWORD>(rc));
    if (on) {
      // Quoted: Windows would otherwise try each space-separated start of a
      // path such as C:\Program Files\... as a program of its own.
      std::wstring data = L"\"" + win32::NativeSeparators(exe) + L"\"";
      rc = RegSetValueExW(key, stem.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    } else {
      rc = RegDeleteValueW(key, stem.c_str());
      if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return win32::Fail(context, static_cast<DWORD>(rc));
    return Status::Ok();
  }
  const std::string link = StartAtLoginEntryPath(entry_name);
  if (link.empty()) {
    return Status::Fail(std::make_error_code(std::errc::no_such_file_or_directory),
                        "Unable to find the Startup folder");
  }
  FileInfo info;
  bool present = GetFileInfo(link, info, false).ok();
  if (on) {
    if (present) return Status::Ok();  // an existing shortcut is the user's; leave it
    return CreateShortcut(link, exe);
  }
  if (present) {
    Status s = RemoveFile(link);
    if (!s.ok() && !s.not_found()) return s;
  }
  return Status::Ok();
}

bool OpenInFileManager(const std::string& folder) {
  std::wstring wfolder = win32::Widen(folder);
  if (wfolder.empty()) return false;
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wfolder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return rc > 32;
}

// ---------------------------------------------------- termination requests

void HoldTerminationRequests() {
  TerminationEvent();
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void IgnoreBrokenPipes() {}

struct TerminationWaiter::Impl {
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset
  ~Impl() {
    if (wake) CloseHandle(wake);
  }
};

TerminationWaiter::TerminationWaiter() : impl_(std::make_unique<Impl>()) {}
TerminationWaiter::~TerminationWaiter() = default;

bool TerminationWaiter::ok() const { return impl_->wake != nullptr && TerminationEvent() != nullptr; }

void TerminationWaiter::Wake() { SetEvent(impl_->wake); }

TerminationWaiter::Woken TerminationWaiter::Wait(int timeout_ms, bool listen_to_wakes) {
  HANDLE events[2] = {TerminationEvent(), impl_->wake};
  DWORD rc = WaitForMultipleObjects(listen_to_wakes ? 2 : 1, events, FALSE,
                                    timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  if (rc == WAIT_OBJECT_0) return Woken::kTermination;
  if (rc == WAIT_OBJECT_0 + 1) return Woken::kWake;
  if (rc == WAIT_TIMEOUT) return Woken::kTimeout;
  return Woken::kTermination;  // cannot wait any more: end cleanly
}

}  // namespace sz::platform
