// The in-memory file system the rooms' tests use must answer as the real
// one does: the same calls on the same tree, on the real disk (through
// RealFileSystem, the program's) and in memory, give the same kinds, contents
// and error codes.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/memory_fs.h"
#include "support/temp_dir.h"
#include "sync/file_system.h"

namespace sz::test {
namespace {

// One tree, made on a real disk or in memory, under `root`.
struct Tree {
  // Either the object RealFileSystem() returns or the fixture's memory_, so a Tree is valid only
  // while the fixture lives.
  const FileSystem* fs;
  // The case paths start with "/d/…", so root carries no trailing slash: "/r" in memory, and the
  // canonical temp directory on disk.
  std::string root;
};

// SetUp builds the same tree twice, under a temp dir on disk and under /r in memory. Each test
// loops over Trees() and holds both copies to identical expectations.
class FileSystemContract : public ::testing::Test {
 protected:
  // Both trees get a four-byte d/a.xml and an empty d/sub. On POSIX they also get a link to a.xml,
  // a link to a missing target, a link to itself and a named pipe. A fatal ASSERT failure here
  // stops the test body from running.
  void SetUp() override {
    WriteFile(dir_ / "d/a.xml", "<a/>");
    MakeDirs(dir_ / "d/sub");
    memory_.AddFile("/r/d/a.xml", "<a/>");
    memory_.AddFolder("/r/d/sub");
#ifndef _WIN32
    // symlink returns 0 on success. The targets are absolute paths, so the links resolve without
    // depending on the working directory.
    ASSERT_EQ(::symlink((dir_ / "d/a.xml").c_str(), (dir_ / "d/link.xml").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "d/none").c_str(), (dir_ / "d/dangling.xml").c_str()), 0);
    // Following a link that points at itself never ends, and the system reports too many link
    // levels. The memory tree must give the same code.
    ASSERT_EQ(::symlink((dir_ / "d/loop.xml").c_str(), (dir_ / "d/loop.xml").c_str()), 0);
    // A FIFO is neither a file nor a directory, so Info must call it kOther and ReadRegular must
    // refuse it.
    ASSERT_EQ(::mkfifo((dir_ / "d/pipe.xml").c_str(), 0644), 0);
    memory_.AddLink("/r/d/link.xml", "/r/d/a.xml");
    memory_.AddLink("/r/d/dangling.xml", "/r/d/none");
    memory_.AddLink("/r/d/loop.xml", "/r/d/loop.xml");
    memory_.AddOther("/r/d/pipe.xml");
#endif
  }
  // The disk root is canonicalized so that Canonical() results, compared as root + "/d/a.xml",
  // still match when the temp directory is reached through a symlink.
  std::vector<Tree> Trees() const {
    return {{&RealFileSystem(), RealFileSystem().Canonical(dir_.path())}, {&memory_, "/r"}};
  }

  TempDir dir_;
  MemoryFileSystem memory_;
};

// Following a link reports its target, and not following it reports kSymlink. "/d/a.xml/x" passes
// through a regular file, which must give not_a_directory.
TEST_F(FileSystemContract, InfoGivesKindsAndTheSameErrors) {
  struct Case {
    const char* path;
    bool follow;
    platform::FileKind kind;  // when found
    std::errc error;          // std::errc{} when found
  };
  std::vector<Case> cases = {
      {"/d/a.xml", true, platform::FileKind::kRegular, {}},
      {"/d/sub", true, platform::FileKind::kDirectory, {}},
      {"/d/none.xml", true, {}, std::errc::no_such_file_or_directory},
      {"/d/a.xml/x", true, {}, std::errc::not_a_directory},
  };
#ifndef _WIN32
  cases.push_back({"/d/link.xml", true, platform::FileKind::kRegular, {}});
  cases.push_back({"/d/link.xml", false, platform::FileKind::kSymlink, {}});
  cases.push_back({"/d/dangling.xml", true, {}, std::errc::no_such_file_or_directory});
  cases.push_back({"/d/loop.xml", true, {}, std::errc::too_many_symbolic_link_levels});
  cases.push_back({"/d/pipe.xml", true, platform::FileKind::kOther, {}});
#endif
  for (const Tree& t : Trees()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(t.root + c.path);
      platform::FileInfo info;
      const platform::Status s = t.fs->Info(t.root + c.path, info, c.follow);
      // errc{} marks a found path and maps to a default error_code. make_error_code(errc{}) would
      // carry the generic category, which compares unequal to the default (system-category) zero.
      EXPECT_EQ(s.code, c.error == std::errc{} ? std::error_code{} : std::make_error_code(c.error)) << s.message();
      if (s.ok()) {
        // `kind` is compared only on success; on failure only the error code is held to match.
        EXPECT_EQ(info.kind, c.kind);
      }
    }
  }
}

// The four-byte content with max_bytes 2 must give kTooLarge. With follow_links false, a link
// gives the same ELOOP code a self-link gives when followed. The pipe gives the program's own
// kNotRegularFile.
TEST_F(FileSystemContract, ReadRegularRefusesWhatIsNoDocument) {
  struct Case {
    const char* path;
    bool follow;
    uint64_t max_bytes;
    std::error_code error;
  };
  std::vector<Case> cases = {
      {"/d/a.xml", true, 100, {}},
      {"/d/a.xml", true, 2, platform::make_error_code(platform::Errc::kTooLarge)},
      {"/d/sub", true, 100, std::make_error_code(std::errc::is_a_directory)},
      {"/d/none.xml", true, 100, std::make_error_code(std::errc::no_such_file_or_directory)},
  };
#ifndef _WIN32
  cases.push_back({"/d/link.xml", true, 100, {}});
  cases.push_back({"/d/link.xml", false, 100, std::make_error_code(std::errc::too_many_symbolic_link_levels)});
  cases.push_back({"/d/pipe.xml", true, 100, platform::make_error_code(platform::Errc::kNotRegularFile)});
#endif
  for (const Tree& t : Trees()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(t.root + c.path + " max " + std::to_string(c.max_bytes));
      std::string content;
      platform::FileIdentity identity;
      platform::ReadOptions options;
      options.max_bytes = c.max_bytes;
      options.follow_links = c.follow;
      // Through this pointer ReadRegular reports the file's identity; on success its size must be
      // the four bytes read.
      options.identity = &identity;
      const platform::Status s = t.fs->ReadRegular(t.root + c.path, content, options);
      EXPECT_EQ(s.code, c.error) << s.message();
      if (s.ok()) {
        EXPECT_EQ(content, "<a/>");
        EXPECT_EQ(identity.size, 4u);
      }
    }
  }
}

// Listing order is not part of the contract, so names are sorted before comparing. Dangling and
// looping links still appear as entries. Canonical resolves ".." and links, and returns "" for a
// missing path.
TEST_F(FileSystemContract, ListingAndCanonicalPaths) {
  for (const Tree& t : Trees()) {
    SCOPED_TRACE(t.root);
    std::unique_ptr<FolderListing> listing;
    ASSERT_TRUE(t.fs->ListFolder(t.root + "/d", listing).ok());
    std::vector<std::string> names;
    // Next fills e and returns false at the end; one entry is declared once and reused across
    // calls.
    for (platform::DirEntry e; listing->Next(e);) names.push_back(e.name);
    std::sort(names.begin(), names.end());
#ifndef _WIN32
    EXPECT_THAT(names, ::testing::ElementsAre("a.xml", "dangling.xml", "link.xml", "loop.xml", "pipe.xml", "sub"));
    EXPECT_EQ(t.fs->Canonical(t.root + "/d/link.xml"), t.root + "/d/a.xml");
#else
    EXPECT_THAT(names, ::testing::ElementsAre("a.xml", "sub"));
#endif
    EXPECT_EQ(t.fs->Canonical(t.root + "/d/sub/../a.xml"), t.root + "/d/a.xml");
    EXPECT_EQ(t.fs->Canonical(t.root + "/d/none.xml"), "");
    EXPECT_EQ(t.fs->ListFolder(t.root + "/d/a.xml", listing).code, std::make_error_code(std::errc::not_a_directory));
  }
}

}  // namespace
}  // namespace sz::test
