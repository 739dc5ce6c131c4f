// Errors carry a kind, set where the failure is met; wrapping keeps it.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <functional>
#include <string>

#include "config/errors.h"
#include "config/file_util.h"
#include "platform/files.h"
#include "support/error_kind.h"
#include "support/temp_dir.h"

namespace sz::test {
namespace {

struct LocalFileCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;  // returns the path to read
  const char* kind;
};

void PrintTo(const LocalFileCase& c, std::ostream* os) { *os << c.name; }

class LocalFileKinds : public ::testing::TestWithParam<LocalFileCase> {};

TEST_P(LocalFileKinds, WriteAndReadFailuresAreKindedByWhatWasMet) {
  TempDir dir;
  const std::string path = GetParam().make(dir);
  EXPECT_EQ(ThrownKind([&] {
              const platform::Status s = platform::WriteFileAtomically(path + "/x", "y");
              if (!s.ok()) throw StatusError(s);
            }),
            GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, LocalFileKinds,
    ::testing::Values(LocalFileCase{"MissingFolder", [](const TempDir& d) { return d / "missing"; }, "not found"},
                      LocalFileCase{"FileWhereAFolderBelongs",
                                    [](const TempDir& d) {
                                      WriteFile(d / "file", "x");
                                      return d / "file";
                                    },
                                    "I/O"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Errors, ReadingTellsMissingFromUnreadable) {
  TempDir dir;
  std::string out;
  EXPECT_EQ(ThrownKind([&] { EXPECT_FALSE(ReadWholeFile(dir / "missing.ini", out)); }), "nothing");
  MakeDirs(dir / "folder.ini");
  EXPECT_EQ(ThrownKind([&] { ReadWholeFile(dir / "folder.ini", out); }), "I/O");
#ifdef _WIN32
  GTEST_SKIP() << "the FIFO case: Windows has no FIFOs in folders";
#else
  ASSERT_EQ(::mkfifo((dir / "fifo.ini").c_str(), 0600), 0);
  EXPECT_EQ(ThrownKind([&] { ReadWholeFile(dir / "fifo.ini", out); }), "I/O");
#endif
}

TEST(Errors, WrapKeepsTheInnerKindAndText) {
  const Error inner("Register: disk I/O error", ErrorKind::kRegister);
  const Error outer = Wrap("Não consegui gravar", inner);
  EXPECT_EQ(outer.kind(), ErrorKind::kRegister);
  EXPECT_STREQ(outer.what(), "Não consegui gravar\nRegister: disk I/O error");
  EXPECT_EQ(Wrap("x", std::runtime_error("y")).kind(), ErrorKind::kOther);
  EXPECT_EQ(ThrownKind([] { ThrowErrno("Unable to read a", ENOENT); }), "not found");
  EXPECT_EQ(ThrownKind([] { ThrowErrno("Unable to read a", EACCES); }), "I/O");
}

}  // namespace
}  // namespace sz::test
