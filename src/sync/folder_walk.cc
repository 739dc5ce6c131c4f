#include "sync/folder_walk.h"

#include <utility>

namespace sz {
namespace {

bool IsXmlName(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".xml") == 0;
}

// The extension of a name that would be a document's but for its case
// (".XML", ".Xml"...), or "".
std::string XmlExtensionInOtherCase(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot != 4) return "";
  std::string ext = name.substr(dot);
  for (size_t i = 1; i < 4; ++i) {
    if ((ext[i] | 0x20) != ".xml"[i]) return "";
  }
  return ext == ".xml" ? "" : ext;
}

// `path` is `root` or lies below it (both absolute, without links, as
// Canonical gives them: a root such as "/" or "C:/" ends with "/").
bool Inside(const std::string& path, const std::string& root) {
  if (root.ends_with('/')) return path.starts_with(root) || path + '/' == root;
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

}  // namespace

FolderWalk::FolderWalk(const FileSystem& files, RunReport& report, std::stop_token stop,
                       std::function<void(const std::string&)> on_entry)
    : files_(files), report_(report), stop_(std::move(stop)), on_entry_(std::move(on_entry)) {}

bool FolderWalk::Walk(const std::string& root, DocumentCategory category, DocumentSink& sink) {
  root_ = root;
  root_real_ = files_.Canonical(root);
  category_ = category;
  sink_ = &sink;
  visited_.clear();
  return Scan(root);
}

bool FolderWalk::Scan(const std::string& folder) {
  std::unique_ptr<FolderListing> dir;
  if (platform::Status s = files_.ListFolder(folder, dir); !s.ok()) {
    // A folder gone since its parent was listed is simply not there.
    if (folder == root_ || !Gone(s)) report_.UnreadableFolder(folder, s);
    return false;
  }
  const platform::FileIdentity& self = dir->identity();
  if (!visited_.insert({self.dev, self.ino}).second) return true;  // walked already in this walk

  for (platform::DirEntry entry; dir->Next(entry);) {
    if (stop_.stop_requested()) return true;
    sink_->Between();
    Entry(folder, entry);
  }
  return true;
}

void FolderWalk::Entry(const std::string& folder, const platform::DirEntry& entry) {
  const std::string& name = entry.name;
  if (name.empty() || name[0] == '.') return;
  Document doc;
  doc.root = root_;
  doc.path = folder + "/" + name;
  doc.category = category_;
  doc.kind = entry.kind;
  if (on_entry_) on_entry_(doc.path);
  // What is opened: the entry itself, or the target of a link inside the
  // configured folder.
  doc.open_path = doc.path;
  if ((doc.kind == platform::FileKind::kSymlink || doc.kind == platform::FileKind::kUnknown) &&
      !ResolveLink(doc, name)) {
    return;
  }
  if (doc.kind == platform::FileKind::kDirectory) {
    Scan(doc.path);
    return;
  }
  if (!IsXmlName(name)) {
    // Only ".xml" names are documents; the same name in another case is
    // left aside too, but said, since a system that ignores case in names
    // shows the user no difference.
    if (const std::string ext = XmlExtensionInOtherCase(name); !ext.empty()) report_.OtherCaseExtension(doc.path, ext);
    return;
  }
  sink_->Take(std::move(doc));
}

// A link (or an entry the listing could not tell): what it points to, when
// that lies inside the configured folder. False when the entry is left alone.
bool FolderWalk::ResolveLink(Document& doc, const std::string& name) {
  platform::FileInfo target;
  if (platform::Status s = files_.Info(doc.path, target); !s.ok()) {
    if (IsXmlName(name) && !Gone(s)) report_.Unreadable(doc.path, s);
    else if (TooLong(s)) report_.EntryPathTooLong(doc.path);
    else if (IsXmlName(name)) report_.Invalid(doc.path, s.message());  // a link to nothing
    return false;
  }
  if (doc.kind == platform::FileKind::kSymlink) {
    std::string real = files_.Canonical(doc.path);
    if (real.empty() || root_real_.empty() || !Inside(real, root_real_)) {
      // Said only for links that would have mattered: to a folder, or
      // named as a document.
      if (target.kind == platform::FileKind::kDirectory || IsXmlName(name)) report_.LinkOutside(doc.path, real, root_);
      return false;
    }
    doc.open_path = std::move(real);
  }
  doc.kind = target.kind;
  return true;
}

}  // namespace sz
