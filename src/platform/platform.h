// Everything the program asks of the operating system, in one narrow
// interface. Code outside src/platform/ includes no system header: it calls
// these functions, which src/platform/posix/ implements for Linux and
// src/platform/win32/ for Windows (the Windows program's window, on the
// system's own controls, is in window.h).
//
// Conventions:
// - Paths are UTF-8 strings with "/" separators (on Windows "\\" is taken
//   too, and paths the system gives back use "/").
// - Nothing here throws for an operating-system failure: functions return a
//   Status naming the step that failed and the system's reason, and the
//   caller decides whether that is an error, a log line or nothing.
// - Every function is safe to call from any thread unless it says otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace sz::platform {

// Reasons of this interface's own, beside the system's error numbers (which
// travel as std::generic_category codes, so std::errc compares with them).
enum class Errc {
  kNotRegularFile = 1,  // a FIFO, device, socket... where a file was expected
  kTooLarge,            // larger than the caller's limit; nothing was read
  kCryptography,        // the system's cryptography offers no such digest or failed
};
const std::error_category& Category();
std::error_code make_error_code(Errc e);

// The outcome of one operation. ok() when it succeeded; otherwise `context`
// says what was being done ("Unable to read /a/b.xml") and `code` why.
struct Status {
  std::error_code code;
  std::string context;

  bool ok() const { return !code; }
  // "<context>: <reason>", the text logs and screens show.
  std::string message() const;
  // The path (or a folder on it) does not exist.
  bool not_found() const { return code == std::errc::no_such_file_or_directory; }
  // Another program holds the file in a way that refuses this use (on
  // Windows, open for writing while a reader allows only readers: a sharing
  // violation). Trying again later may succeed.
  bool in_use() const { return code == std::errc::device_or_resource_busy; }

  static Status Ok() { return {}; }
  static Status Fail(std::error_code code, std::string context) { return {code, std::move(context)}; }
};

// ---------------------------------------------------------------- the program

// The running program's full path, or "" when the system cannot say.
std::string ExecutablePath();

// The local calendar time for `t` (thread-safe).
std::tm LocalTime(std::time_t t);

// Text the system handed over in wide characters (on Windows UTF-16: the
// arguments wmain receives) as UTF-8; what is not valid becomes U+FFFD.
std::string Utf8FromWide(std::wstring_view text);

// Start-up of a program that writes UTF-8 to its console: on Windows the
// console's output code page becomes UTF-8 and standard output and error
// that lead to it pass their bytes on unchanged, buffered (they reach the
// console at each flush; the C library's locale stays the caller's to set).
// Nothing to do elsewhere.
void UseUtf8ConsoleOutput();

// A console program started on its own (from Explorer, the Start menu, at
// login) was given a console of its own, which a window does not need: it
// is let go. A console shared with the program that started this one stays.
// Nothing to do elsewhere.
void ReleaseOwnConsole();

// A program linked for the window (on Windows the GUI subsystem) is given no
// console. Run in a console mode, its standard output and error that lead
// nowhere are sent to the console of the program that started it (the
// shell), if that one has a console; those already leading somewhere (a
// file, a pipe, a console of its own) stay as they are. With no console
// around it (a shortcut, the Task Scheduler) the output is dropped and the
// program runs on. Call it before UseUtf8ConsoleOutput. Nothing to do elsewhere.
void ReachParentConsole();

// Claims `name` for this process within the user's session until the
// process ends: false when another running process of the session holds it.
// When the system gives no answer the claim counts as made (the program
// starts as the only copy). On Windows a named mutex in the session's
// namespace; elsewhere an exclusive lock on SessionLockPath(name).
bool ClaimInSession(std::string_view name);

// What the desktop's shell services (the folder picker, shortcuts) need on
// the thread that runs a window, from construction to destruction: on
// Windows COM in a single-threaded apartment. Nothing elsewhere.
class WindowThreadServices {
 public:
  WindowThreadServices();
  ~WindowThreadServices();
  WindowThreadServices(const WindowThreadServices&) = delete;
  WindowThreadServices& operator=(const WindowThreadServices&) = delete;

 private:
  bool started_ = false;
};

// ------------------------------------------------------------- files and kinds

enum class FileKind { kRegular, kDirectory, kSymlink, kOther, kUnknown };

// What identifies one version of a file's content cheaply: if any of these
// changed, the content may have changed. Times are nanoseconds since the epoch.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileInfo {
  FileKind kind = FileKind::kUnknown;
  FileIdentity identity;
};

// Facts about `path`. With follow_links a symbolic link reports what it
// points to (a dangling link fails with "not found"); without, the link
// itself (kind kSymlink).
Status GetFileInfo(const std::string& path, FileInfo& info, bool follow_links = true);

struct ReadOptions {
  // Files larger than this are refused with Errc::kTooLarge, unread.
  uint64_t max_bytes = UINT64_MAX;
  // When false a symbolic link in the last component is refused (ELOOP).
  bool follow_links = true;
  // When set, receives the identity of the very file that was read (taken
  // from the open file, before reading).
  FileIdentity* identity = nullptr;
};

// Reads the whole file into `out` (emptied first). Never blocks: the file is
// opened without waiting, and anything but a regular file is refused before
// a byte is read (a folder: EISDIR; a FIFO, device or socket:
// Errc::kNotRegularFile). A missing file gives not_found().
Status ReadRegularFile(const std::string& path, std::string& out, const ReadOptions& options = {});

// Appends `data` to the file, creating it (default permissions) when
// missing. Never blocks and writes only into a regular file: a FIFO, device
// or folder in its place is refused (Errc::kNotRegularFile / EISDIR) and
// nothing is written.
Status AppendToFile(const std::string& path, std::string_view data);

// Who may read a file that WriteFileAtomically creates.
enum class NewFileAccess {
  kDefault,  // the usual permissions (the umask decides)
  // Its owner alone (0600); 0660 in a folder its group shares (group-writable
  // with the set-group-ID bit, as the package's folder is), so that the
  // group's members who may write the folder may also use the file. On
  // Windows the folder's access list decides, as for every file.
  kPrivate,
};

// Replaces the file's content atomically: the text goes to a temporary file
// in the same folder, is flushed to disk and renamed over the old file, so a
// reader sees either the old or the new content, never a mix, and a failure
// leaves at most a stray temporary file. The new file keeps the old one's
// permission bits (a new file gets those `access` asks for); the temporary
// file is readable by nobody else while it is written. When `path` is a
// symbolic link the file it points to is replaced and the link kept.
Status WriteFileAtomically(const std::string& path, std::string_view content,
                           NewFileAccess access = NewFileAccess::kDefault);

// Creates one folder (default permissions). Ok when it already exists as a
// folder (or a link to one); ENOTDIR when something else is in its place.
Status CreateFolder(const std::string& path);

// Creates the folder and any missing parents, new ones private to the user
// (as for per-user configuration folders). The failure names the folder that
// could not be created.
Status CreateFolders(const std::string& path);

// Deletes one file (or link; never a folder's content). A missing file gives
// not_found(), which callers usually ignore.
Status RemoveFile(const std::string& path);

// Whether `path` names a place without a current folder to start from. On
// Linux: it starts with "/". On Windows: it starts with a drive letter and
// ":" followed by a backslash or "/" (C:\Zelcora, C:/Zelcora), or with two
// separators (UNC paths such as \\servidor\zelcora or //servidor/zelcora,
// and \\?\ paths); anything else (x.db, C:x.db, \x.db) is relative. The
// one place that judges it.
bool IsAbsolutePath(std::string_view path);

// The absolute path with every link, "." and ".." resolved; "" when the
// path does not exist or cannot be resolved.
std::string CanonicalPath(const std::string& path);

// ------------------------------------------------------------------- folders

struct DirEntry {
  std::string name;  // never "." or ".."
  // The entry itself (a link is kSymlink, not what it points to). kUnknown
  // only when the entry vanished or cannot be examined.
  FileKind kind = FileKind::kUnknown;
};

// Lists one folder, entry by entry, in the order the system gives them.
// Holds the folder open (one descriptor) from Open until destruction.
class DirectoryReader {
 public:
  DirectoryReader();
  ~DirectoryReader();
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // Opens the folder (following links). On failure Next returns false.
  Status Open(const std::string& path);
  // Device and inode of the folder actually opened (size and times too).
  const FileIdentity& identity() const;
  // The next entry; false at the end or after a read error.
  bool Next(DirEntry& entry);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// --------------------------------------------------------------------- locks

// An exclusive advisory lock on a file, held until Release or destruction;
// the system frees it when the process dies. The lock file is never reached
// through a symbolic link and never deleted (deleting it would let two
// processes hold locks on two different files of the same name).
class ExclusiveFileLock {
 public:
  enum class Result { kAcquired, kHeldElsewhere, kUnavailable };
  // Who may take the lock: kPrivate, the user alone (the file is created
  // private to the user); kShared, everyone who may use the folder (the file
  // is created readable by all and opened for reading only, which is all a
  // lock needs), for a lock that guards a file several users share.
  enum class Sharing { kPrivate, kShared };

  ExclusiveFileLock() = default;
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  // Never waits. kUnavailable: the lock file could not be opened at all
  // (`status` says why when given). Acquiring again while held: kAcquired.
  Result TryAcquire(const std::string& path, Status* status = nullptr, Sharing sharing = Sharing::kPrivate);
  void Release();
  bool held() const { return handle_ >= 0; }

 private:
  intptr_t handle_ = -1;
};

// An exclusive lock that belongs to an existing file itself, not to the name
// it was reached by: every name of the file (a symbolic link, a hard link, a
// path through another folder) leads to the one lock, and nothing beside the
// file has to be made. Taking it needs the file open for writing, so only who
// may write the file can hold it. It lies on one byte far past anything a
// database engine reads, writes or locks in the file (SQLite's own locks
// start at 1 GiB and it never locks the whole file): an SQLite register open
// in the same or another process goes on as before. It is a byte-range lock
// owned by the open file (Linux: an open-file-description lock, which NFS
// passes to the server; Windows: LockFileEx), freed when the process dies.
//
// POSIX drops every classic lock a process holds on a file (SQLite's) when
// the process closes any descriptor of that file, so the descriptor opened
// for a file is kept for the life of the process and reused; a second lock
// of one file in one process finds it held. Never waits; use from any thread.
class FileIdentityLock {
 public:
  using Result = ExclusiveFileLock::Result;

  FileIdentityLock() = default;
  ~FileIdentityLock();
  FileIdentityLock(const FileIdentityLock&) = delete;
  FileIdentityLock& operator=(const FileIdentityLock&) = delete;

  // kUnavailable: the file is missing, not a regular file, cannot be opened
  // for writing or cannot be locked there (`status` says why when given).
  Result TryAcquire(const std::string& path, Status* status = nullptr);
  void Release();
  bool held() const { return handle_ >= 0; }

  // Who holds the lock on `path`, as far as the system tells: "processo 123
  // (synczelcora) do usuário maria"; "" when it does not tell (Windows keeps
  // no owner of a lock) or nobody holds it.
  static std::string Holder(const std::string& path);

 private:
  intptr_t handle_ = -1;
};

// Where a lock named `name` for the user's current session lives: a folder
// that only the user can write, so that nobody else can create the lock file
// first or hold it. On Linux the session's runtime folder ($XDG_RUNTIME_DIR)
// when it is such a folder, else the folder SyncZelcora under the user's
// ~/.cache (made private when missing); "" when there is no such folder, and
// then no lock of the session can be trusted.
std::string SessionLockPath(std::string_view name);

// ------------------------------------------------------------ the desktop

// The user's home folder ("/" when unknown).
std::string HomeFolder();

// The start-at-login entry for the program at `exe`: its path, and creating
// (when `on`; an existing entry is the user's and left untouched) or
// removing it. On Linux an XDG autostart Desktop Entry. On Windows a
// console program "name.com" with its window twin "name.exe" beside it
// gives the twin: a login opens no console. Windows' Run value holds the
// program's path in quotes (it may have spaces), and is written anew each
// time `on` is asked. A machine-wide Run value of the same name
// (HKEY_LOCAL_MACHINE, which an earlier program wrote) that starts this
// program counts as the entry: `on` then adds none for the user; `off`
// deletes it too when the user may (an administrator), silently otherwise.
std::string StartAtLoginEntryPath(std::string_view entry_name);
Status SetStartAtLogin(std::string_view entry_name, bool on, const std::string& exe);

// Asks the desktop to show the folder in its file manager; does not wait for
// it. False when the request could not be made.
bool OpenInFileManager(const std::string& folder);

// ---------------------------------------------------- termination requests

// Makes termination requests (SIGINT, SIGTERM) wait for TerminationWaiter
// instead of ending the process. Call before any thread is started, so every
// thread inherits it.
void HoldTerminationRequests();

// A write to a pipe or socket whose reader has gone fails (EPIPE) instead of
// ending the process: `synczelcora --once | head -n 1` must not stop a run
// half way. Call before any thread is started. Windows has no such signal.
void IgnoreBrokenPipes();

// Waits for a termination request, a Wake from another thread, or a time.
// One object per process (normally the console loop's).
class TerminationWaiter {
 public:
  enum class Woken { kTermination, kWake, kTimeout };

  TerminationWaiter();
  ~TerminationWaiter();
  TerminationWaiter(const TerminationWaiter&) = delete;
  TerminationWaiter& operator=(const TerminationWaiter&) = delete;

  // False when the system could not provide what is needed to wait.
  bool ok() const;
  // Wakes a Wait (now or the next one) that listens to wakes.
  void Wake();
  // timeout_ms < 0: no limit. With listen_to_wakes false, wakes are left
  // pending for a later Wait. When waiting itself fails: kTermination, so
  // the caller ends cleanly rather than spinning.
  Woken Wait(int timeout_ms, bool listen_to_wakes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ------------------------------------------------------------ content digests

using Sha1Digest = std::array<uint8_t, 20>;

// SHA-1 over data given in pieces, from the system's own cryptography
// (OpenSSL's libcrypto on Linux, CNG on Windows). A failure at any step
// (the system offers no SHA-1, a step refused) is kept and reported by
// Finish; the steps after it do nothing.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void Update(std::string_view data);
  // The digest of everything given; the object is then spent (a second
  // Finish fails).
  Status Finish(Sha1Digest& digest);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ------------------------------------------------- sockets of a library

// Waits until the socket `fd`, which a network library handed out, is ready
// for reading (`read`) and/or writing (`write`), or `timeout_ms` passed.
// True when ready, and also when the wait itself failed (the library then
// reports the socket's error); false on time-out. An interrupted wait goes
// on with the time left.
bool WaitForSocket(intptr_t fd, bool read, bool write, int timeout_ms);

// Copies up to `size` bytes that wait to be read on the socket `fd` into
// `buf` without taking them: the library that owns the socket still reads
// them. Never waits. Returns the bytes copied, 0 when the peer closed, -1
// when nothing waits or the socket failed (the library then reports it).
long PeekSocket(intptr_t fd, char* buf, size_t size);

// True when the socket `fd`, which a network library handed out, has
// something to read right now: bytes, the peer's close, or an error. Does not
// wait. On a connection kept for the next request, any of these means it
// must not be used again.
bool SocketHasInput(intptr_t fd);

}  // namespace sz::platform

template <>
struct std::is_error_code_enum<sz::platform::Errc> : std::true_type {};
