// The platform layer's calls that the programs' start-up and the fingerprint
// rely on, on the system the tests run on (Linux, or Windows under Wine).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/digest.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "platform/program.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace sz::test {
namespace {

std::string Hex(const platform::Sha1Digest& digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The digest taken in pieces, as a stream gives them: any split gives the
// digest of the whole, and a spent digest refuses a second Finish.
TEST(Sha1, PiecesGiveTheDigestOfTheWhole) {
  const std::string whole(200000, 'a');
  const std::vector<size_t> splits[] = {{}, {0}, {1}, {63, 64, 65}, {64, 128}, {1000, 1000, 199999}, {whole.size()}};
  for (const auto& at : splits) {
    platform::Sha1 sha1;
    size_t from = 0;
    for (size_t to : at) {
      sha1.Update(std::string_view(whole).substr(from, to - from));
      from = to;
    }
    sha1.Update(std::string_view(whole).substr(from));
    platform::Sha1Digest digest{};
    platform::Status status = sha1.Finish(digest);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(Hex(digest), "EC99ADDA39F462070E2C7ECBC8433E70DC9FB54C") << at.size() << " splits";
    EXPECT_FALSE(sha1.Finish(digest).ok()) << "a spent digest finished twice";
  }
}

TEST(Utf8FromWide, ConvertsAndReplacesWhatIsNotText) {
  struct Case {
    std::wstring wide;
    std::string utf8;
  };
  const Case cases[] = {
      {L"", ""},
      {L"--once", "--once"},
      {L"C:\\Notas\\Compra a\u00e7\u00e3o", "C:\\Notas\\Compra a\xc3\xa7\xc3\xa3o"},
      {L"\u20ac", "\xe2\x82\xac"},
      {L"\U0001F600", "\xf0\x9f\x98\x80"},  // beyond 16 bits (a surrogate pair on Windows)
      {std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x", "\xef\xbf\xbdx"},  // a lone surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(platform::Utf8FromWide(c.wide), c.utf8) << c.utf8;
}

// Which paths stand on their own and which are taken below a folder, on
// each system.
TEST(IsAbsolutePath, JudgesAsTheSystemDoes) {
  struct Case {
    const char* path;
    bool on_linux;
    bool on_windows;
  };
  const Case cases[] = {
      {"/srv/zelcora/synczelcora.db", true, false},
      {"C:\\Zelcora\\synczelcora.db", false, true},
      {"C:/Zelcora/synczelcora.db", false, true},
      {"c:\\", false, true},
      {"\\\\servidor\\zelcora\\synczelcora.db", false, true},
      {"//servidor/zelcora/synczelcora.db", true, true},
      {"\\\\?\\C:\\Zelcora\\synczelcora.db", false, true},
      {"synczelcora.db", false, false},
      {"dados/synczelcora.db", false, false},
      {"C:synczelcora.db", false, false},     // the current folder of drive C
      {"\\Zelcora\\synczelcora.db", false, false},  // the current drive's root
      {"C:", false, false},
      {"1:\\x", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    EXPECT_EQ(platform::IsAbsolutePath(c.path), c.on_windows) << c.path;
#else
    EXPECT_EQ(platform::IsAbsolutePath(c.path), c.on_linux) << c.path;
#endif
  }
}

// One claim per name and session: a second claim of the name is refused
// while the first holds it (from this process too), another name is free.
TEST(ClaimInSession, SecondClaimOfANameIsRefused) {
#ifndef _WIN32
  // The session's lock folder: a private one of our own.
  TempDir runtime;
  ScopedEnv session("XDG_RUNTIME_DIR", runtime.path());
#endif
  const std::string name = "SyncZelcora-claim-test";
  EXPECT_TRUE(platform::ClaimInSession(name));
  EXPECT_FALSE(platform::ClaimInSession(name));
  EXPECT_TRUE(platform::ClaimInSession(name + "-other"));
}

}  // namespace
}  // namespace sz::test
