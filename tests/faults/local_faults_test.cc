// Faults of the program's own files: the LOG folder and the settings file.
// Neither stops a document from being delivered nor loses one.
#include <filesystem>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "config/log.h"
#include "config/settings_file.h"

#include "faults/fault_cases.h"

namespace sz::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace fs = std::filesystem;

// A regular file where the LOG folder should be, from the very first run:
// the log writer cannot be made. The run says so once and delivers.
TEST(LocalFaults, LogFolderInTheWayAtStart) {
  FaultHarness h;
  TwoFolders f(h);
  WriteFile(h.home().LogDir(), "not a folder");

  RunOutcome faulty = h.Step();
  EXPECT_TRUE(faulty.had_errors);
  EXPECT_EQ(faulty.ErrorLines(), 1u) << Join(faulty.screen);
  ASSERT_FALSE(faulty.screen.empty());
  EXPECT_THAT(faulty.screen[0], HasSubstr("Ocorreu um erro: Unable to create the folder " + h.home().LogDir() + "/"));
  EXPECT_EQ(faulty.Recorded(), (std::set<RouteHash>{f.sent_a, f.sent_b}));
  EXPECT_THAT(faulty.Sent(), UnorderedElementsAre(f.sent_a, f.sent_b));
  EXPECT_TRUE(faulty.ScreenHas("Processando Pasta: " + f.cte));

  fs::remove(h.home().LogDir());
  WriteFile(f.nfe + "/c.xml", SampleXml(3));
  RunOutcome clean = h.Step();
  ExpectCleanRun(clean, {f.sent_a, f.sent_b, {kNfeRoute, Sha1Hex(SampleXml(3))}});
  EXPECT_EQ(clean.uploads.size(), 1u);
  EXPECT_EQ(clean.LogCount("PROCESSANDO :"), 2u);  // the two configured folders
  EXPECT_EQ(clean.LogCount("/c.xml ENVIADO."), 1u);
}

// The LOG folder replaced by a file while the program runs (the writer
// exists): lines are lost, nothing else.
TEST(LocalFaults, LogFolderInTheWayLater) {
  FaultHarness h;
  TwoFolders f(h);
  ExpectCleanRun(h.Step(), {f.sent_a, f.sent_b});

  fs::remove_all(h.home().LogDir());
  WriteFile(h.home().LogDir(), "not a folder");
  WriteFile(f.nfe + "/c.xml", SampleXml(3));
  const RouteHash sent_c{kNfeRoute, Sha1Hex(SampleXml(3))};
  RunOutcome faulty = h.Step();
  ExpectCleanRun(faulty, {f.sent_a, f.sent_b, sent_c});
  EXPECT_THAT(faulty.Sent(), UnorderedElementsAre(sent_c));
  EXPECT_THAT(faulty.log, IsEmpty());

  fs::remove(h.home().LogDir());
  WriteFile(f.cte + "/d.xml", SampleXml(4));
  RunOutcome clean = h.Step();
  ExpectCleanRun(clean, {f.sent_a, f.sent_b, sent_c, {kCteRoute, Sha1Hex(SampleXml(4))}});
  EXPECT_EQ(clean.LogCount("/d.xml ENVIADO."), 1u);
}

// A folder where the settings file should be: it reads as empty, so no
// folder is configured; the run says why instead of only reporting thirteen
// folders as not configured. Nothing is sent or recorded.
TEST(LocalFaults, SettingsFileUnreadable) {
  FaultHarness h;
  TwoFolders f(h);
  const std::string ini = ReadFile(h.home().IniPath());
  fs::remove(h.home().IniPath());
  MakeDirs(h.home().IniPath());

  RunOutcome faulty = h.Step();
  EXPECT_TRUE(faulty.had_errors);
  EXPECT_EQ(faulty.ErrorLines(), 1u) << Join(faulty.screen);
  ASSERT_FALSE(faulty.screen.empty());
  EXPECT_THAT(faulty.screen[0], HasSubstr("Ocorreu um erro: Unable to read " + h.home().IniPath()));
  EXPECT_EQ(faulty.LogCount("ERRO: Unable to read " + h.home().IniPath()), 1u);
  // Every setting reads as empty: not configured, so not logged as missing.
  EXPECT_EQ(faulty.LogCount("NÃO EXISTE."), 0u);
  EXPECT_TRUE(faulty.ScreenHas("Pastas não configuradas: 13 de 13.")) << Join(faulty.screen);
  EXPECT_THAT(faulty.uploads, IsEmpty());
  EXPECT_THAT(faulty.rows, IsEmpty());

  fs::remove(h.home().IniPath());
  WriteFile(h.home().IniPath(), ini);
  RunOutcome clean = h.Step();
  ExpectCleanRun(clean, {f.sent_a, f.sent_b});
}


#ifndef _WIN32
// The settings file holds the register's password, the upload key and the
// portal's credentials: a new one is its owner's alone (0600), or its
// group's too in a folder the group shares (set-group-ID and group-writable,
// as the package's folder), whatever the umask; a save never widens an
// existing one. The run afterwards reads it and delivers.
TEST(LocalFaults, SettingsFileStaysPrivate) {
  struct ModeCase {
    const char* name;
    mode_t folder;
    int existing;  // the file's mode before the save; -1: no file
    mode_t expected;
  };
  const ModeCase cases[] = {{"new_file", 0755, -1, 0600},
                            {"new_file_in_the_group_folder", 02775, -1, 0660},
                            {"private_file_saved", 0755, 0600, 0600},
                            {"narrower_file_kept", 0755, 0400 | 0200 | 0040, 0640},
                            {"old_wide_file_not_widened_further", 0755, 0644, 0644}};
  const mode_t old_umask = ::umask(0);
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    TwoFolders f(h);
    const std::string ini = h.home().IniPath();
    ::chmod(h.home().dir().c_str(), c.folder);
    if (c.existing < 0) fs::remove(ini);
    else ::chmod(ini.c_str(), static_cast<mode_t>(c.existing));
    SettingsFile settings(ini);
    settings.WriteString("DATA", "nfenfce_upload_xml_1", f.nfe);
    settings.WriteString("DATA", "cte_upload_xml", f.cte);
    settings.WriteString("BANCO", "PASSWORD", "segredo");
    struct stat st {};
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << (st.st_mode & 07777);
    for (const auto& name : ListDir(h.home().dir())) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    ::chmod(h.home().dir().c_str(), 0755);
    ExpectCleanRun(h.Step(), {f.sent_a, f.sent_b});
  }
  ::umask(old_umask);
}

// File and folder names with control characters (ESC sequences, BEL) reach
// neither the screen nor the LOG raw: they are shown escaped, one event one
// line, and the documents are delivered as any other.
TEST(LocalFaults, ControlCharactersInNamesAreEscaped) {
  FaultHarness h;
  const std::string folder = h.NewFolder("XML/\x1b[2JNFe");
  h.SetFolder("nfenfce_upload_xml_1", folder);
  WriteFile(folder + "/\x1b[31mvermelho\x1b[0m.xml", SampleXml(1));
  WriteFile(folder + "/\x1b]0;titulo\x07.xml", "<nfe><nao fechado>");
  const std::string refused_name = "/recusado\r\x1b[1A.xml";
  WriteFile(folder + refused_name, SampleXml(2));
  const std::string refused_hash = Sha1Hex(SampleXml(2));
  h.Script([&](const ReceivedRequest& r) {
    PortalReply reply;
    if (r.body.find(SampleXml(2)) != std::string::npos) {
      reply.status = 422;
      reply.body = R"({"msg":"recusado"})";
    }
    return reply;
  });
  RunOutcome run = h.Step();
  EXPECT_EQ(run.Recorded(), (std::set<RouteHash>{{kNfeRoute, Sha1Hex(SampleXml(1))}}));
  for (const auto& lines : {run.screen, run.log}) {
    for (const auto& line : lines) {
      EXPECT_EQ(line.find_first_of(std::string("\x1b\x07\r\n", 4)), std::string::npos) << OneLine(line);
    }
  }
  const std::string shown_folder = h.home().dir() + "/XML/\\x1b[2JNFe";
  EXPECT_EQ(run.LogCount(shown_folder + "/\\x1b[31mvermelho\\x1b[0m.xml ENVIADO."), 1u) << Join(run.log);
  EXPECT_EQ(run.LogCount(shown_folder + "/\\x1b]0;titulo\\x07.xml XML INVÁLIDO."), 1u) << Join(run.log);
  EXPECT_TRUE(run.ScreenHas("Recusado pelo portal: " + shown_folder + "/recusado\\r\\x1b[1A.xml")) << Join(run.screen);
  EXPECT_TRUE(run.ScreenHas("Processando Pasta: " + shown_folder)) << Join(run.screen);
}
#else
TEST(LocalFaults, SettingsFileStaysPrivate) {
  GTEST_SKIP() << "a new file's access list is its folder's on Windows (the installer's per-user folder), and Wine "
                  "enforces no access lists";
}
TEST(LocalFaults, ControlCharactersInNamesAreEscaped) {
  GTEST_SKIP() << "Windows forbids control characters (1-31) in file names";
}
#endif
}  // namespace
}  // namespace sz::test
