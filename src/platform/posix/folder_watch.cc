// inotify: one watch per folder of each tree, set before the folder is
// listed, so a folder created while the tree is being watched is either
// listed or announced.
#include "platform/folder_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

namespace sz::platform {

namespace {

// Carries the system's error number in std::generic_category, so callers can compare the result
// with std::errc values such as no_such_file_or_directory.
Status Errno(std::string context, int err) {
  return Status::Fail(std::error_code(err, std::generic_category()), std::move(context));
}

// File systems whose notifications tell only what this machine did.
const char* NetworkFileSystem(unsigned long type) {
  // Maps the statfs type number to a name for the message; any type not listed gives nullptr, and
  // the folder counts as local.
  switch (type) {
    case 0x6969: return "NFS";
    case 0x517B: return "SMB";
    case 0xFF534D42: return "CIFS";
    case 0xFE534D42: return "SMB2";
    case 0x65735546: return "FUSE";
    case 0x01021997: return "9P";
    case 0x73757245: return "CODA";
    case 0x5346414F: return "AFS";
    case 0x6B414653: return "AFS";
    case 0x00C36400: return "CEPH";
    case 0x564C: return "NCP";
    case 0x47504653: return "GPFS";
    case 0x013111A8: return "IBRIX";
    case 0x0BD00BD0: return "LUSTRE";
    case 0x01161970: return "GFS2";
    case 0x7461636F: return "OCFS2";
    default: return nullptr;
  }
}

// IN_ONLYDIR makes adding a watch fail when the path is no longer a folder, and IN_EXCL_UNLINK
// drops events from children already unlinked; IN_IGNORED, IN_UNMOUNT and IN_Q_OVERFLOW arrive
// without being asked for.
constexpr uint32_t kTreeEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE_SELF |
                                 IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

}  // namespace

// Returns "" when statfs fails or the file system is not in the list, so a folder that cannot be
// examined counts as trusted.
std::string UntrustedWatchReason(const std::string& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return {};
  const char* name = NetworkFileSystem(static_cast<unsigned long>(fs.f_type));
  return name ? std::string("sistema de arquivos de rede (") + name + ")" : std::string();
}

struct FolderWatch::Impl {
  struct Dir {
    size_t root;
    std::string path;
  };
  struct Root {
    std::string path;
    int wd = -1;
  };
  int fd = -1;
  int wake = -1;
  Status open_status;
  // Every watch descriptor of every tree maps to its root id and the folder path it was set on.
  std::unordered_map<int, Dir> dirs;  // watch descriptor -> folder
  // Ordered by id, so the kLost events of an overflow come out in the order the roots were added.
  std::map<size_t, Root> roots;
  // Grows with each Add and is never reused, so a stale id passed to Remove matches nothing.
  size_t next_id = 0;

  Status AddTree(size_t root, const std::string& path, bool is_root, int* root_wd);
  void RemoveTree(size_t root, const std::string& path);
  void RemoveRoot(size_t root);
  void Handle(const inotify_event& ev, std::vector<WatchEvent>& out);
  void HandleInTree(const Dir& dir, const inotify_event& ev, std::vector<WatchEvent>& out);
};

// Watches `path` and every folder below it, each before it is listed.
Status FolderWatch::Impl::AddTree(size_t root, const std::string& path, bool is_root, int* root_wd) {
  // A stack gives a depth-first walk; each folder gets its watch before it is listed, so a child
  // made in between is either listed or announced.
  std::vector<std::string> pending{path};
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    const bool top = is_root && folder == path;
    // The root may itself be a symbolic link to a folder; below it IN_DONT_FOLLOW keeps a link to
    // a folder from being watched as part of the tree.
    const int wd = ::inotify_add_watch(fd, folder.c_str(), kTreeEvents | (top ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) {
      const int err = errno;
      // Only a failure on the root or running out of watches or memory ends the walk; any other
      // error for a subfolder skips it.
      if (top || err == ENOSPC || err == ENOMEM) return Errno("Unable to watch " + folder, err);
      continue;  // gone since listed, or not ours to look into: the walk says so
    }
    dirs[wd] = {root, folder};
    if (top && root_wd) *root_wd = wd;
    // When listing fails the watch stays, so changes in the folder are still announced though its
    // children get no watch.
    DIR* d = ::opendir(folder.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      std::string child = folder + "/" + e->d_name;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        // lstat rather than stat, so a link to a folder is not walked into.
        is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) pending.push_back(std::move(child));
    }
    ::closedir(d);
  }
  return Status::Ok();
}

// A folder moved out of its place: its watches name paths that are no more.
void FolderWatch::Impl::RemoveTree(size_t root, const std::string& path) {
  // The trailing slash keeps "/a/b" from also removing "/a/bc" while removing "/a/b/c".
  const std::string below = path + "/";
  for (auto it = dirs.begin(); it != dirs.end();) {
    const std::string& p = it->second.path;
    if (it->second.root == root && (p == path || p.compare(0, below.size(), below) == 0)) {
      ::inotify_rm_watch(fd, it->first);
      it = dirs.erase(it);
    } else {
      ++it;
    }
  }
}

void FolderWatch::Impl::RemoveRoot(size_t root) {
  for (auto it = dirs.begin(); it != dirs.end();) {
    if (it->second.root == root) {
      ::inotify_rm_watch(fd, it->first);
      it = dirs.erase(it);
    } else {
      ++it;
    }
  }
  roots.erase(root);
}

void FolderWatch::Impl::Handle(const inotify_event& ev, std::vector<WatchEvent>& out) {
  // The kernel dropped events, so no tree's picture can be trusted: each root is reported lost and
  // the watches stay.
  if (ev.mask & IN_Q_OVERFLOW) {
    for (const auto& [id, root] : roots) out.push_back({id, WatchEvent::Kind::kLost, {}, {}});
    return;
  }
  auto it = dirs.find(ev.wd);
  // A watch removed by RemoveTree or RemoveRoot can still have events queued; they are ignored
  // here.
  if (it == dirs.end()) return;  // a watch removed already
  // The kernel sends IN_IGNORED once a watch is gone (removed, or its folder deleted), and that
  // descriptor number may be handed out again.
  if (ev.mask & IN_IGNORED) {
    dirs.erase(it);
    return;
  }
  // A copy, because AddTree and RemoveRoot below change `dirs` and would invalidate a reference
  // into it.
  const Dir dir = it->second;
  auto root = roots.find(dir.root);
  if (root == roots.end()) return;
  // Only the root's own watch breaks the tree; a subfolder's self events carry no name and are
  // dropped below.
  if (ev.wd == root->second.wd && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
    const char* what = (ev.mask & IN_MOVE_SELF) ? "renamed or moved" : (ev.mask & IN_UNMOUNT) ? "unmounted" : "deleted";
    out.push_back({dir.root, WatchEvent::Kind::kBroken, {},
                   Status::Fail(std::make_error_code(std::errc::no_such_file_or_directory),
                                "The watched folder " + root->second.path + " was " + what)});
    RemoveRoot(dir.root);
    return;
  }
  if (ev.len > 0 && ev.name[0] != '\0') HandleInTree(dir, ev, out);
}

void FolderWatch::Impl::HandleInTree(const Dir& dir, const inotify_event& ev, std::vector<WatchEvent>& out) {
  std::string path = dir.path + "/" + ev.name;
  if (ev.mask & IN_ISDIR) {
    // A subfolder moved away loses its watches; its arrival elsewhere in a tree comes as
    // IN_MOVED_TO there.
    if (ev.mask & IN_MOVED_FROM) return RemoveTree(dir.root, path);
    if (!(ev.mask & (IN_CREATE | IN_MOVED_TO))) return;
    // A new folder may hold files made before its watch was set: it is
    // reported whole, and the reader lists it.
    if (Status s = AddTree(dir.root, path, false, nullptr); !s.ok()) {
      out.push_back({dir.root, WatchEvent::Kind::kBroken, {}, std::move(s)});
      RemoveRoot(dir.root);
      return;
    }
    out.push_back({dir.root, WatchEvent::Kind::kChanged, std::move(path), {}});
    return;
  }
  if (ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
    out.push_back({dir.root, WatchEvent::Kind::kChanged, std::move(path), {}});
  } else if (ev.mask & IN_CREATE) {
    // A file made by writing is reported when it is closed; a link (or a
    // second name of a file) is never written, so it is reported now.
    struct stat st {};
    // A regular file with a single link waits for IN_CLOSE_WRITE; anything else is reported now,
    // and a name already gone is dropped.
    if (::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) {
      out.push_back({dir.root, WatchEvent::Kind::kChanged, std::move(path), {}});
    }
  }
}

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {
  // Non-blocking, so the read loop in Wait ends with EAGAIN once the queue is drained.
  impl_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl_->fd < 0) impl_->open_status = Errno("Unable to start watching folders", errno);
  // The eventfd lets Wake end a poll from another thread.
  impl_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->wake < 0 && impl_->open_status.ok()) impl_->open_status = Errno("Unable to start watching folders", errno);
}

FolderWatch::~FolderWatch() {
  if (impl_->fd >= 0) ::close(impl_->fd);
  if (impl_->wake >= 0) ::close(impl_->wake);
}

Status FolderWatch::Add(const std::string& root, size_t& id) {
  if (!impl_->open_status.ok()) return impl_->open_status;
  // The id is used up even when AddTree fails; RemoveRoot then undoes the partial tree and the
  // entry.
  id = impl_->next_id++;
  Impl::Root& entry = impl_->roots[id];
  entry.path = root;
  Status s = impl_->AddTree(id, root, true, &entry.wd);
  if (!s.ok()) impl_->RemoveRoot(id);
  return s;
}

void FolderWatch::Remove(size_t id) { impl_->RemoveRoot(id); }

Status FolderWatch::Wait(int timeout_ms, std::vector<WatchEvent>& out) {
  if (!impl_->open_status.ok()) return impl_->open_status;
  pollfd fds[2] = {{impl_->fd, POLLIN, 0}, {impl_->wake, POLLIN, 0}};
  const int n = ::poll(fds, 2, timeout_ms);
  // An interrupted poll returns Ok with no events, and the caller simply waits again.
  if (n < 0) return errno == EINTR ? Status::Ok() : Errno("Unable to wait for folder changes", errno);
  if (fds[1].revents & POLLIN) {
    uint64_t count = 0;
    // Reading resets the eventfd counter, so several Wake calls before one Wait end only that one.
    [[maybe_unused]] ssize_t r = ::read(impl_->wake, &count, sizeof count);
  }
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    // Reads until EAGAIN, so each event queued when poll returned is handled in this call.
    const ssize_t got = ::read(impl_->fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      return Errno("Unable to read folder changes", errno);
    }
    for (ssize_t at = 0; at < got;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
      impl_->Handle(*ev, out);
      // Each record is the fixed header followed by `len` bytes of padded name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return Status::Ok();
}

void FolderWatch::Wake() {
  const uint64_t one = 1;
  // Adds one to the eventfd counter, which makes it readable and ends the poll in Wait.
  [[maybe_unused]] ssize_t r = ::write(impl_->wake, &one, sizeof one);
}

}  // namespace sz::platform
