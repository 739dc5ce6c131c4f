// A walk over a folder's changed paths (RunFolder::changed) instead of its
// whole tree: each path is met as the walk would meet it as an entry of its
// folder, so a changed folder is walked and a changed file handed on by the
// same rules (links, names, hidden entries).
#include <string>
#include <unordered_set>
#include <vector>

#include "sync/folder_walk.h"

namespace sz {
namespace {

// `path` lies below `root`, joined as the walk joins it: root + "/" + rest.
bool Below(const std::string& path, const std::string& root) {
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Some name on the way from the root starts with "." (the walk passes over
// such entries, and so over all below them).
bool Hidden(const std::string& path, const std::string& root) {
  for (size_t at = root.size(); at != std::string::npos && at + 1 < path.size(); at = path.find('/', at + 1)) {
    if (path[at] == '/' && path[at + 1] == '.') return true;
  }
  return false;
}

// The paths to look at: below the root, not hidden, each once, in the order
// given, none below another of them (the folder's walk covers it).
std::vector<std::string> PathsToLookAt(const std::string& root, const std::vector<std::string>& paths) {
  const std::unordered_set<std::string> given(paths.begin(), paths.end());
  std::unordered_set<std::string> taken;
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    if (!Below(path, root) || Hidden(path, root) || taken.count(path) > 0) continue;
    bool covered = false;
    for (size_t slash = path.rfind('/'); slash > root.size() && !covered; slash = path.rfind('/', slash - 1)) {
      covered = given.count(path.substr(0, slash)) > 0;
    }
    if (covered) continue;
    taken.insert(path);
    out.push_back(path);
  }
  return out;
}

}  // namespace

bool FolderWalk::WalkChanged(const std::string& root, const std::vector<std::string>& paths,
                             DocumentCategory category, DocumentSink& sink) {
  root_ = root;
  root_real_ = files_.Canonical(root);
  category_ = category;
  sink_ = &sink;
  visited_.clear();
  // The folder itself is looked into as a walk would: one that cannot be
  // listed is said the same way.
  {
    std::unique_ptr<FolderListing> dir;
    if (platform::Status s = files_.ListFolder(root, dir); !s.ok()) {
      report_.UnreadableFolder(root, s);
      return false;
    }
  }
  for (const std::string& path : PathsToLookAt(root, paths)) {
    if (stop_.stop_requested()) return true;
    sink_->Between();
    platform::FileInfo info;
    const platform::Status s = files_.Info(path, info, /*follow_links=*/false);
    // Gone again (or a folder on its way replaced): nothing to deliver.
    if (s.not_found() || s.code == std::errc::not_a_directory) continue;
    const size_t slash = path.rfind('/');
    const platform::DirEntry entry{path.substr(slash + 1), s.ok() ? info.kind : platform::FileKind::kUnknown};
    Entry(path.substr(0, slash), entry);
  }
  return true;
}

}  // namespace sz
