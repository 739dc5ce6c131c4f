// Whole runs against what Windows folders hold and Linux ones do not: a
// document another program still holds open for writing, paths longer than
// the old 260-character limit, names outside ASCII in a folder written with
// "\", names Win32 would change (a trailing dot or space, device names), a
// folder at a drive's root, a register on a UNC path, and a junction that
// loops back up the tree.
#include <windows.h>
// After windows.h:
#include <winioctl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "config/settings_file.h"
#include "platform/win32/win_util.h"
#include "support/sync_harness.h"

namespace sz::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::wstring Long(const std::string& path) {
  std::wstring w;
  EXPECT_TRUE(platform::win32::SystemPath(path, w)) << path;
  return w;
}

// Writes a file through the long-path form, whatever the path's length.
void WriteLong(const std::string& path, const std::string& content) {
  HANDLE h = CreateFileW(Long(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << " error " << GetLastError();
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
  CloseHandle(h);
}

std::string ToBackslashes(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::vector<std::string> Filenames(const std::vector<Upload>& uploads) {
  std::vector<std::string> names;
  for (const auto& u : uploads) names.push_back(u.filename);
  return names;
}

// The invoicing program writes a document and keeps it open for writing a
// while (or is still writing it). A reader that allows no writers gets a
// sharing violation: the document is neither judged, cached nor recorded,
// and is delivered at the first run after the writer closed it, even though
// its size and times no longer change by then.
struct HeldCase {
  const char* name;
  const char* while_held;  // the file's content while the writer holds it
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldOpenForWriting : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldOpenForWriting, IsDeliveredAtTheRunAfterTheWriterClosedIt) {
  SyncHarness h;
  const std::string folder = h.NewFolder("NFe");
  h.SetFolder("nfenfce_upload_xml_1", folder);
  const std::string path = folder + "/doc.xml";
  const std::string complete = SampleXml(7);
  WriteLong(path, GetParam().while_held);

  HANDLE writer = CreateFileW(Long(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  if (std::string(GetParam().while_held) != complete) {
    // Still writing: the rest of the document comes before it is closed.
    SetFilePointer(writer, 0, nullptr, FILE_END);
    const std::string rest = complete.substr(std::string(GetParam().while_held).size());
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(writer, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr));
  }
  // Two runs while it is held: the second would take an invalid verdict
  // from the cache if the first had stored one.
  for (int run = 0; run < 2; ++run) {
    bool had_errors = true;
    h.Run(&had_errors);
    EXPECT_FALSE(had_errors);
    // Not delivered yet: counted, so the run is not clean.
    EXPECT_EQ(h.LastSummary().unreadable, 1u);
    EXPECT_FALSE(h.LastSummary().Clean());
  }
  EXPECT_THAT(h.portal().Uploads(), IsEmpty());
  EXPECT_THAT(h.Rows(), IsEmpty());
  EXPECT_THAT(h.LogLinesWith("INVÁLIDO"), IsEmpty());
  EXPECT_EQ(h.LogLinesWith("doc.xml EM USO POR OUTRO PROGRAMA").size(), 2u);
  CloseHandle(writer);

  h.Run();
  const auto uploads = h.portal().Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].filename, "NFe/doc.xml");
  EXPECT_EQ(uploads[0].content, complete);
  EXPECT_THAT(h.Rows(), ElementsAre(RegisterRow{"api/docs/nfenfce/upload", Sha1Hex(complete)}));
  EXPECT_EQ(h.LogLinesWith("doc.xml ENVIADO.").size(), 1u);
}

const std::string kComplete = SampleXml(7);
const std::string kHalf = kComplete.substr(0, kComplete.size() / 2);

INSTANTIATE_TEST_SUITE_P(Windows, HeldOpenForWriting,
                         ::testing::Values(HeldCase{"Complete", kComplete.c_str()},
                                           HeldCase{"StillBeingWritten", kHalf.c_str()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsFolders, PathsLongerThan260CharactersAreDelivered) {
  SyncHarness h;
  h.tuning().timestamp_granularity_ns = 1'000'000;  // trusted from the cache 1 ms after a write
  const std::string folder = h.NewFolder("CTe");
  h.SetFolder("cte_upload_xml", folder);
  std::string below;
  const std::string level(40, 'd');
  for (int i = 0; i < 8; ++i) {
    below += (i ? "/" : "") + level + std::to_string(i);
    ASSERT_TRUE(CreateDirectoryW(Long(folder + "/" + below).c_str(), nullptr)) << GetLastError();
  }
  const std::string path = folder + "/" + below + "/doc.xml";
  ASSERT_GT(path.size(), 300u);
  WriteLong(path, SampleXml(1));

  bool had_errors = true;
  h.Run(&had_errors);
  EXPECT_FALSE(had_errors);
  EXPECT_THAT(Filenames(h.portal().Uploads()), ElementsAre("CTe/" + below + "/doc.xml"));
  EXPECT_EQ(h.Rows().size(), 1u);
  EXPECT_EQ(h.LogLinesWith("ARQUIVO: " + path + " ENVIADO.").size(), 1u);

  // The second run takes it from the fingerprint cache and sends nothing.
  Sleep(5);
  h.Run();
  EXPECT_EQ(h.LastStats().cache_hits, 1u);
  EXPECT_EQ(h.portal().Uploads().size(), 1u);
}

TEST(WindowsFolders, NamesOutsideAsciiAreSentInUtf8) {
  SyncHarness h;
  const std::string notas = h.NewFolder("Notas Fiscais");
  // As a Windows user types it: drive-letter path with "\".
  h.SetFolder("nfe_upload_xml_1", ToBackslashes(notas));
  ASSERT_TRUE(CreateDirectoryW(Long(notas + "/ação").c_str(), nullptr));
  WriteLong(notas + "/ação/doc.xml", SampleXml(1));
  WriteLong(notas + "/ação/Çédula nº 5 – 日本.xml", SampleXml(2));

  bool had_errors = true;
  h.Run(&had_errors);
  EXPECT_FALSE(had_errors);
  EXPECT_THAT(Filenames(h.portal().Uploads()),
              ::testing::UnorderedElementsAre("Notas Fiscais/ação/doc.xml", "Notas Fiscais/ação/Çédula nº 5 – 日本.xml"));
  EXPECT_EQ(h.LogLinesWith("ARQUIVO: " + ToBackslashes(notas) + "/ação/doc.xml ENVIADO.").size(), 1u);
  EXPECT_EQ(h.Rows().size(), 2u);
}

// A junction (mount point) to `target`, made as mklink /J does.
bool MakeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(Long(link).c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(Long(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  bool ok = false;
  if (h != INVALID_HANDLE_VALUE) {
    const std::wstring print = Long(target).substr(4);  // without "\\?\"
    const std::wstring substitute = L"\\??\\" + print;
    std::vector<BYTE> buf(16 + (substitute.size() + print.size() + 2) * sizeof(wchar_t));
    *reinterpret_cast<DWORD*>(buf.data()) = IO_REPARSE_TAG_MOUNT_POINT;
    auto* w = reinterpret_cast<WORD*>(buf.data() + 4);
    w[0] = static_cast<WORD>(buf.size() - 8);                              // data length
    w[2] = 0;                                                             // substitute name offset
    w[3] = static_cast<WORD>(substitute.size() * sizeof(wchar_t));        // and length
    w[4] = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));  // print name offset
    w[5] = static_cast<WORD>(print.size() * sizeof(wchar_t));             // and length
    auto* names = reinterpret_cast<wchar_t*>(buf.data() + 16);
    std::copy(substitute.begin(), substitute.end(), names);
    std::copy(print.begin(), print.end(), names + substitute.size() + 1);
    DWORD ignored = 0;
    ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0, &ignored,
                         nullptr);
    CloseHandle(h);
  }
  if (!ok) RemoveDirectoryW(Long(link).c_str());
  return ok;
}

// Under Wine a link in a Windows folder is a symbolic link of the host's
// file system (Wine 8 cannot make junctions, and its CreateSymbolicLinkW
// does nothing). Wine runs host programs too, so ln makes one.
using UnixNameFn = char*(CDECL*)(const wchar_t*);

UnixNameFn WineUnixName() {
  return reinterpret_cast<UnixNameFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

// Starts a host program. Wine gives no handle to wait on for those, so
// callers watch for the program's result instead.
bool StartHostCommand(std::wstring command_line, const std::wstring& program) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return false;
  }
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
  return true;
}

// Waits up to 10 s for `path` to exist (or, with exists false, to be gone).
bool AwaitPath(const std::string& path, bool exists) {
  for (int i = 0; i < 1000; ++i) {
    if ((GetFileAttributesW(Long(path).c_str()) != INVALID_FILE_ATTRIBUTES) == exists) return true;
    Sleep(10);
  }
  return false;
}

std::string UnixName(const std::string& path) {
  char* name = WineUnixName()(Long(path).c_str());
  std::string out = name ? name : "";
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// A link to the folder `target`: a junction, or under Wine the host's
// symbolic link. Empty when made, else why not.
std::string MakeFolderLink(const std::string& link, const std::string& target) {
  if (MakeJunction(link, target)) return {};
  const DWORD junction_error = GetLastError();
  if (!WineUnixName()) return "this system cannot make junctions (error " + std::to_string(junction_error) + ")";
  const std::string from = UnixName(link), to = UnixName(target);
  if (from.empty() || to.empty()) return "no host path for " + link;
  if (!StartHostCommand(platform::win32::Widen("ln -s \"" + to + "\" \"" + from + "\""), L"Z:\\bin\\ln")) {
    return "cannot start ln (error " + std::to_string(GetLastError()) + ")";
  }
  if (!AwaitPath(link, true)) return "ln made no link " + from;
  return {};
}

void RemoveFolderLink(const std::string& link) {
  if (RemoveDirectoryW(Long(link).c_str()) || DeleteFileW(Long(link).c_str())) return;
  if (WineUnixName() &&
      StartHostCommand(platform::win32::Widen("rm -f \"" + UnixName(link) + "\""), L"Z:\\bin\\rm")) {
    AwaitPath(link, false);
  }
}

// Removes the links it was given before the temp folder is removed, so that
// nothing walks through them then.
struct LinksGone {
  std::vector<std::string> links;
  ~LinksGone() {
    for (const auto& link : links) RemoveFolderLink(link);
  }
};

TEST(WindowsFolders, LinkLoopIsWalkedOnce) {
  SyncHarness h;
  const std::string a = h.NewFolder("a");
  h.SetFolder("nfenfce_upload_xml_1", a);
  WriteFile(a + "/sub/1.xml", SampleXml(1));
  const std::string back = a + "/sub/back", self = a + "/sub/self";
  LinksGone gone{{back, self}};
  if (std::string why = MakeFolderLink(back, a); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(MakeFolderLink(self, a + "/sub"), "");

  for (int run = 0; run < 2; ++run) {
    bool had_errors = true;
    h.Run(&had_errors);
    EXPECT_FALSE(had_errors);
  }
  EXPECT_THAT(Filenames(h.portal().Uploads()), ElementsAre("a/sub/1.xml"));
  EXPECT_EQ(h.Rows().size(), 1u);
}

// The long form of a drive path, spelt out here (not through the program's
// own conversion): names are taken as they are.
std::wstring Raw(const std::string& path) { return L"\\\\?\\" + platform::win32::Widen(ToBackslashes(path)); }

// Names that Win32 changes or takes for a device when a path is not in the
// long form: a folder ending in a dot or a space, documents named like the
// devices CON, AUX, COM1, NUL. Made by the invoicing program (or copied from
// elsewhere) they are documents like any other.
TEST(WindowsFolders, NamesWin32WouldChangeAreDelivered) {
  SyncHarness h;
  const std::string notas = h.NewFolder("Notas");
  h.SetFolder("nfenfce_upload_xml_1", ToBackslashes(notas));
  const std::vector<std::string> folders = {"sub.", "sub2 "};
  const std::vector<std::string> docs = {"sub./1.xml", "sub2 /2.xml", "CON.xml", "aux.xml", "COM1.xml", "nul.xml"};
  // Removed here through their long form: the temp folder's own clean-up
  // goes through plain Win32 paths, which cannot name them.
  struct OddNamesGone {
    std::string folder;
    std::vector<std::string> docs, folders;
    ~OddNamesGone() {
      for (const auto& doc : docs) DeleteFileW(Raw(folder + "/" + doc).c_str());
      for (const auto& sub : folders) RemoveDirectoryW(Raw(folder + "/" + sub).c_str());
    }
  } gone{notas, docs, folders};
  for (const std::string& folder : folders) {
    if (!CreateDirectoryW(Raw(notas + "/" + folder).c_str(), nullptr)) {
      GTEST_SKIP() << "this system cannot make the folder \"" << folder << "\" (error " << GetLastError() << ")";
    }
  }
  int n = 0;
  for (const std::string& doc : docs) {
    HANDLE f = CreateFileW(Raw(notas + "/" + doc).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) {
      GTEST_SKIP() << "this system cannot make the file \"" << doc << "\" (error " << GetLastError() << ")";
    }
    const std::string content = SampleXml(++n);
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(f, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
    CloseHandle(f);
  }
  if (WineUnixName()) {
    // Under Wine the names must be the host's own, not a changed spelling.
    char* unix_name = WineUnixName()(Raw(notas + "/sub2 /2.xml").c_str());
    const std::string host = unix_name ? unix_name : "";
    HeapFree(GetProcessHeap(), 0, unix_name);
    if (!host.ends_with("/sub2 /2.xml")) GTEST_SKIP() << "Wine stores \"sub2 /2.xml\" as " << host;
  }

  for (int run = 0; run < 2; ++run) {
    bool had_errors = true;
    const auto lines = h.Run(&had_errors);
    EXPECT_FALSE(had_errors) << ::testing::PrintToString(lines);
  }
  EXPECT_THAT(h.LogLinesWith("NÃO PODE SER ABERTO"), IsEmpty());
  EXPECT_THAT(Filenames(h.portal().Uploads()),
              ::testing::UnorderedElementsAre("Notas/sub./1.xml", "Notas/sub2 /2.xml", "Notas/CON.xml", "Notas/aux.xml",
                                              "Notas/COM1.xml", "Notas/nul.xml"));
  EXPECT_EQ(h.Rows().size(), docs.size());
  EXPECT_THAT(h.LogLinesWith("INVÁLIDO"), IsEmpty());
  EXPECT_EQ(h.LogLinesWith("ARQUIVO: " + ToBackslashes(notas) + "/sub2 /2.xml ENVIADO.").size(), 1u);
}

// BANCO/DATABASE as a UNC path, the register on a share: here the
// administrative share of the temp folder's own drive on this machine.
TEST(WindowsFolders, RegisterOnAUncPath) {
  SyncHarness h;
  const std::string a = h.NewFolder("a");
  h.SetFolder("nfenfce_upload_xml_1", a);
  const std::string local = ToBackslashes(h.RegisterPath());  // "C:\...\register.db"
  ASSERT_EQ(local.substr(1, 2), ":\\");
  const std::string unc = "\\\\localhost\\" + local.substr(0, 1) + "$" + local.substr(2);
  if (GetFileAttributesW(platform::win32::Widen(unc).c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "this system does not reach its own drives as \\\\localhost\\C$ (error " << GetLastError()
                 << "; Wine has no file sharing), so a UNC register cannot be shown here";
  }
  SettingsFile(h.home().IniPath()).WriteString("BANCO", "DATABASE", unc);
  LoadDatabaseParams();
  WriteFile(a + "/1.xml", SampleXml(1));
  bool had_errors = true;
  h.Run(&had_errors);
  EXPECT_FALSE(had_errors);
  EXPECT_EQ(h.Rows().size(), 1u);
}

// A folder set to a drive's root ("R:\" as a user picks it, or "R:/"),
// here a drive letter given to a temp folder as subst does.
TEST(WindowsFolders, DriveRootFolderIsWalked) {
  SyncHarness h;
  const std::string root = h.NewFolder("raiz");
  WriteFile(root + "/2024/doc.xml", SampleXml(1));
  WriteFile(root + "/outro.xml", SampleXml(2));
  std::wstring drive;
  for (wchar_t letter = L'R'; letter <= L'Y' && drive.empty(); ++letter) {
    const std::wstring candidate = std::wstring(1, letter) + L":";
    if (GetDriveTypeW((candidate + L"\\").c_str()) == DRIVE_NO_ROOT_DIR) drive = candidate;
  }
  if (drive.empty()) GTEST_SKIP() << "no free drive letter from R: to Y:";
  if (!DefineDosDeviceW(0, drive.c_str(), platform::win32::Widen(ToBackslashes(root)).c_str())) {
    GTEST_SKIP() << "this system cannot give a folder a drive letter (error " << GetLastError() << ")";
  }
  struct Undefine {
    std::wstring drive, target;
    ~Undefine() { DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, drive.c_str(), target.c_str()); }
  } undefine{drive, platform::win32::Widen(ToBackslashes(root))};
  if (GetFileAttributesW((drive + L"\\outro.xml").c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "the drive letter does not lead to the folder here (Wine keeps its drives in the prefix's "
                    "dosdevices, which DefineDosDevice does not change)";
  }
  const std::string letter = platform::win32::Narrow(drive);
  for (const std::string& spelling : {letter + "\\", letter + "/"}) {
    SCOPED_TRACE(spelling);
    h.SetFolder("nfenfce_upload_xml_1", spelling);
    bool had_errors = true;
    const auto lines = h.Run(&had_errors);
    EXPECT_FALSE(had_errors) << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(h.Rows().size(), 2u);
  EXPECT_EQ(h.portal().Uploads().size(), 2u);
}

}  // namespace
}  // namespace sz::test
