// The folder walk: the first room of a run. It lists one configured folder
// and everything below it, and hands each candidate document (a name ending
// in ".xml", a link already resolved) to the sink it is given. It never
// reads a document and never calls back into the worker.
//
// Rules: names starting with "." are left alone; a symbolic link is followed
// only when its target lies inside the configured folder (others are said
// once per program start); each subfolder is entered once per walk, by
// device and inode, whatever path (link, loop, fan-out) leads to it; a name
// ending in ".XML" (or ".Xml"...) is said and left alone; a subfolder that
// cannot be listed is said and the walk goes on around it.
//
// It may use: the file system it is handed and the run report.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "sync/document.h"
#include "sync/file_system.h"
#include "sync/run_report.h"

namespace sz {

// Where the walk's candidates go. A watcher that already knows which paths
// changed may hand documents to the same sink without a walk.
class DocumentSink {
 public:
  virtual ~DocumentSink() = default;
  // A candidate: root, path, open_path, category and kind are set.
  virtual void Take(Document doc) = 0;
  // Between two entries of the walk (work that waits may be done).
  virtual void Between() {}
};

class FolderWalk {
 public:
  // `on_entry`, when set, is called with each entry's path before the entry
  // is looked at (tests: a slow listing, a tree that grows while walked).
  FolderWalk(const FileSystem& files, RunReport& report, std::stop_token stop,
             std::function<void(const std::string&)> on_entry = {});

  // Walks the configured folder `root`. False when `root` itself could not
  // be listed (said, and counted as a folder with an error).
  bool Walk(const std::string& root, DocumentCategory category, DocumentSink& sink);
  // The same rules over `paths` only (those a watcher saw change below
  // `root`): a changed folder is walked, a changed document handed on; paths
  // gone, hidden, outside `root` or below another of them are passed over.
  // False when `root` itself could not be listed.
  bool WalkChanged(const std::string& root, const std::vector<std::string>& paths, DocumentCategory category,
                   DocumentSink& sink);

 private:
  struct DirKey {
    uint64_t dev, ino;
    bool operator==(const DirKey&) const = default;
  };
  struct DirKeyHash {
    size_t operator()(const DirKey& k) const { return std::hash<uint64_t>()(k.dev * 0x9E3779B97F4A7C15ULL ^ k.ino); }
  };
  bool Scan(const std::string& folder);
  void Entry(const std::string& folder, const platform::DirEntry& entry);
  bool ResolveLink(Document& doc, const std::string& name);

  const FileSystem& files_;
  RunReport& report_;
  std::stop_token stop_;
  std::function<void(const std::string&)> on_entry_;
  // The walk under way.
  std::string root_;
  std::string root_real_;  // with every link resolved
  DocumentCategory category_ = 0;
  DocumentSink* sink_ = nullptr;
  std::unordered_set<DirKey, DirKeyHash> visited_;
};

}  // namespace sz
