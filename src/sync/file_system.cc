/*
 * Gives a run the operating system's file system: Real forwards each FileSystem call to the
 * platform layer, and RealListing wraps a platform directory reader that is opened before it is
 * handed out. StillListed answers whether a file's folder still lists its name, by listing that
 * folder entry by entry.
 */
#include "sync/file_system.h"

namespace sz {
namespace {

class RealListing : public FolderListing {
 public:
  platform::Status Open(const std::string& path) { return reader_.Open(path); }
  bool Next(platform::DirEntry& entry) override { return reader_.Next(entry); }
  const platform::FileIdentity& identity() const override { return reader_.identity(); }

 private:
  platform::DirectoryReader reader_;
};

class Real : public FileSystem {
 public:
  platform::Status ListFolder(const std::string& path, std::unique_ptr<FolderListing>& out) const override {
    auto listing = std::make_unique<RealListing>();
    platform::Status s = listing->Open(path);
    // On failure `out` is reset, so a caller never holds a listing whose Open failed.
    if (s.ok()) out = std::move(listing);
    else out.reset();
    return s;
  }
  platform::Status Info(const std::string& path, platform::FileInfo& info, bool follow_links) const override {
    return platform::GetFileInfo(path, info, follow_links);
  }
  platform::Status ReadRegular(const std::string& path, std::string& out,
                               const platform::ReadOptions& options) const override {
    return platform::ReadRegularFile(path, out, options);
  }
  std::string Canonical(const std::string& path) const override { return platform::CanonicalPath(path); }
};

}  // namespace

const FileSystem& RealFileSystem() {
  // A function-local static: one instance, made on the first call and shared by every caller.
  static const Real real;
  return real;
}

bool StillListed(const FileSystem& files, const std::string& path) {
  // The path is split at its last "/": "a/b/c.xml" lists "a/b" and looks for "c.xml"; a path with
  // no "/" has no folder to list and gives false.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string name = path.substr(slash + 1);
  std::unique_ptr<FolderListing> folder;
  if (!files.ListFolder(path.substr(0, slash), folder).ok()) return false;
  // Names are compared exactly; a read error ends Next early, so the name then counts as not
  // listed.
  for (platform::DirEntry entry; folder->Next(entry);) {
    if (entry.name == name) return true;
  }
  return false;
}

}  // namespace sz
