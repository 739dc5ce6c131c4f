// Whole runs against the test portal and a real register file: what the
// portal received, the register rows, the log and the screen lines together.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "config/settings.h"
#include "config/settings_file.h"
#include "platform/locks.h"
#include "support/sync_harness.h"
#include "sync/folders.h"

namespace sz::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

PortalReply Reply(int status, std::string body, std::string content_type = "application/json") {
  PortalReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

std::vector<std::string> Filenames(const std::vector<Upload>& uploads) {
  std::vector<std::string> names;
  for (const auto& u : uploads) names.push_back(u.filename);
  return names;
}

// The screen lines for configured folders that were processed without error,
// in order: "Processando Pasta: <folder>" or "Caminho Inválido ou não
// Configurado: <folder>", each followed by "".
std::vector<std::string> FolderLines(const std::vector<std::string>& lines) {
  static const std::regex kFolderLine(R"(^.+ - .+ - (Processando Pasta: .*|Caminho Inválido ou não Configurado: .*)$)");
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_match(lines[i], m, kFolderLine)) {
      out.push_back(m[1]);
      EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1].empty()) << "no empty line after " << lines[i];
    }
  }
  return out;
}

TEST(SyncRun, TypicalRoadOfOneDocument) {
  SyncHarness h;
  std::string nfe = h.NewFolder("XML/NFe");
  h.SetFolder("nfenfce_upload_xml_1", nfe);
  std::string doc = SampleXml(1);
  WriteFile(nfe + "/2024/doc.xml", doc);

  auto lines = h.Run();

  auto uploads = h.portal().Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].route, "api/docs/nfenfce/upload");
  EXPECT_EQ(uploads[0].key, "KestrelMX");
  EXPECT_EQ(uploads[0].filename, "NFe/2024/doc.xml");
  EXPECT_EQ(uploads[0].content, doc);
  EXPECT_THAT(h.Rows(), ElementsAre(RegisterRow{"api/docs/nfenfce/upload", Sha1Hex(doc)}));
  EXPECT_EQ(h.LogLinesWith("ENVIADO.").size(), 1u);
  EXPECT_THAT(h.LogLinesWith("ENVIADO."),
              ElementsAre(::testing::HasSubstr("-INFO-Class: TForm1.ListFilesFolder-mensagem: ARQUIVO: " + nfe +
                                               "/2024/doc.xml ENVIADO.")));

  // The configured folder gets its line; the twelve empty settings are not
  // configured: one line for them all, then the run's summary.
  auto folder_lines = FolderLines(lines);
  ASSERT_EQ(folder_lines.size(), 1u);
  EXPECT_EQ(folder_lines[0], "Processando Pasta: " + nfe);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[2], ::testing::EndsWith(" - Pastas não configuradas: 12 de 13."));
  EXPECT_THAT(lines[4],
              ::testing::EndsWith(" - Enviados: 1 · Recusados: 0 · XML inválido: 0 · Já enviados: 0 · Pastas com erro: 0"));
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(h.LogLinesWith("PROCESSANDO :").size(), 1u);
  EXPECT_THAT(h.LogLinesWith("NÃO EXISTE"), IsEmpty());

  // The next run finds the row and sends nothing; the empty settings are not
  // mentioned again.
  lines = h.Run();
  EXPECT_EQ(h.portal().Uploads().size(), 1u);
  EXPECT_EQ(h.Rows().size(), 1u);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[2],
              ::testing::EndsWith(" - Enviados: 0 · Recusados: 0 · XML inválido: 0 · Já enviados: 1 · Pastas com erro: 0"));
}

TEST(SyncRun, SameContentOncePerRoute) {
  SyncHarness h;
  std::string a = h.NewFolder("nfe"), b = h.NewFolder("nfce"), c = h.NewFolder("compra");
  h.SetFolder("nfenfce_upload_xml_1", a);
  h.SetFolder("nfenfce_upload_xml_2", b);
  h.SetFolder("nfe_upload_xml_1", c);
  std::string doc = SampleXml(7);
  WriteFile(a + "/x.xml", doc);
  WriteFile(b + "/y.xml", doc);
  WriteFile(c + "/z.xml", doc);

  h.Run();

  auto uploads = h.portal().Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].route, "api/docs/nfenfce/upload");
  EXPECT_EQ(uploads[1].route, "api/docs/nfe/upload");
  EXPECT_EQ(uploads[1].filename, "compra/z.xml");
  EXPECT_THAT(h.Rows(), ElementsAre(RegisterRow{"api/docs/nfenfce/upload", Sha1Hex(doc)},
                                    RegisterRow{"api/docs/nfe/upload", Sha1Hex(doc)}));
}

TEST(SyncRun, RenameKeepsAndOneByteChangeSends) {
  SyncHarness h;
  std::string nfe = h.NewFolder("nfe");
  h.SetFolder("nfenfce_upload_xml_1", nfe);
  std::string doc = SampleXml(3);
  WriteFile(nfe + "/a.xml", doc);
  h.Run();
  ASSERT_EQ(h.portal().Uploads().size(), 1u);

  ASSERT_EQ(::rename((nfe + "/a.xml").c_str(), (nfe + "/b.xml").c_str()), 0);
  MakeDirs(nfe + "/sub");
  ASSERT_EQ(::rename((nfe + "/b.xml").c_str(), (nfe + "/sub/b.xml").c_str()), 0);
  h.Run();
  EXPECT_EQ(h.portal().Uploads().size(), 1u);

  std::string changed = doc;
  changed[changed.find("Padaria") + 6] = 'b';  // one byte, still a valid document
  WriteFile(nfe + "/sub/b.xml", changed);
  h.Run();
  auto uploads = h.portal().Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].content, changed);
  EXPECT_EQ(h.Rows().size(), 2u);
}

TEST(SyncRun, NameRules) {
  SyncHarness h;
  std::string f = h.NewFolder("cte");
  h.SetFolder("cte_upload_xml", f);
  WriteFile(f + "/nota.xml", SampleXml(1));
  WriteFile(f + "/NOTA.XML", SampleXml(2));
  WriteFile(f + "/mixed.Xml", SampleXml(3));
  WriteFile(f + "/.x.xml", SampleXml(4));
  WriteFile(f + "/.cache/inside.xml", SampleXml(5));
  WriteFile(f + "/noext", SampleXml(6));
  WriteFile(f + "/a.xml.bak", SampleXml(7));
  WriteFile(f + "/deep/er/ok.xml", SampleXml(8));
  WriteFile(f + "/dir.xml/in.xml", SampleXml(9));  // a folder named *.xml is entered

  h.Run();

  EXPECT_THAT(Filenames(h.portal().Uploads()),
              UnorderedElementsAre("cte/nota.xml", "cte/deep/er/ok.xml", "cte/dir.xml/in.xml"));
  for (const auto& u : h.portal().Uploads()) EXPECT_EQ(u.route, "api/docs/cte/upload");
}

// A broken document is counted at every run and never sent; the log names
// the parser's first error once per program start, and again when the error
// changes.
TEST(SyncRun, BrokenXmlLoggedOncePerStartNeverSent) {
  SyncHarness h;
  std::string f = h.NewFolder("mdfe");
  h.SetFolder("mdfe_upload_xml", f);
  WriteFile(f + "/broken.xml", "<a><b></a>");
  WriteFile(f + "/good.xml", SampleXml(1));
  const std::string first_error =
      "-ERRO-Class: TForm1.ListFilesFolder-mensagem: ARQUIVO: " + f +
      "/broken.xml XML INVÁLIDO. Linha 1, coluna 11: Opening and ending tag mismatch: b line 1 and a";

  auto screen_count = [&](const std::vector<std::string>& screen) {
    return std::count_if(screen.begin(), screen.end(), [&](const std::string& line) {
      return line.find(" - XML inválido: " + f + "/broken.xml (Linha 1, coluna 11: Opening and ending tag mismatch") !=
             std::string::npos;
    });
  };
  for (int run = 1; run <= 2; ++run) {
    const auto screen = h.Run();
    EXPECT_EQ(h.LastSummary().invalid_xml, 1u);
    auto invalid = h.LogLinesWith("XML INVÁLIDO.");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_THAT(invalid[0], ::testing::EndsWith(first_error));
    // The screen names it with the parser's reason, as the log does, once.
    EXPECT_EQ(screen_count(screen), run == 1 ? 1 : 0);
  }

  // Another mistake in the same file is news.
  WriteFile(f + "/broken.xml", "<a>\n<b>\n</a>");
  h.Run();
  auto invalid = h.LogLinesWith("XML INVÁLIDO.");
  ASSERT_EQ(invalid.size(), 2u);
  EXPECT_THAT(invalid[1], ::testing::HasSubstr("/broken.xml XML INVÁLIDO. Linha 3, coluna "));

  // So is the next program start.
  h.NewProgramStart();
  h.Run();
  EXPECT_EQ(h.LogLinesWith("XML INVÁLIDO.").size(), 3u);
  EXPECT_EQ(h.LastSummary().invalid_xml, 1u);
  EXPECT_THAT(Filenames(h.portal().Uploads()), ElementsAre("mdfe/good.xml"));
}

// After the logs were deleted ("Apagar LOG"), the next run names again
// every problem that still stands: the refusal, the broken document, the
// folders left empty; later runs are quiet again.
TEST(SyncRun, ProblemsNamedAgainAfterTheLogsWereDeleted) {
  SyncHarness h;
  std::string f = h.NewFolder("nfe");
  h.SetFolder("nfenfce_upload_xml_1", f);
  WriteFile(f + "/broken.xml", "<a><b></a>");
  WriteFile(f + "/refused.xml", SampleXml(2));
  h.portal().AlwaysReply(Reply(200, R"({"msg":"Chave de acesso duplicada"})"));
  struct Said {
    size_t refusal, invalid, unconfigured;
  };
  auto said = [&](const std::vector<std::string>& screen) {
    Said s{0, 0, 0};
    for (const auto& line : screen) {
      s.refusal += line.find("Recusado pelo portal: " + f + "/refused.xml") != std::string::npos;
      s.invalid += line.find("XML inválido: " + f + "/broken.xml") != std::string::npos;
      s.unconfigured += line.find("Pastas não configuradas: 12 de 13.") != std::string::npos;
    }
    return s;
  };
  const Said first = said(h.Run());
  EXPECT_EQ(first.refusal, 1u);
  EXPECT_EQ(first.invalid, 1u);
  EXPECT_EQ(first.unconfigured, 1u);
  const Said quiet = said(h.Run());
  EXPECT_EQ(quiet.refusal + quiet.invalid + quiet.unconfigured, 0u);

  h.memory().ForgetReported();
  const size_t logged_before = h.LogLinesWith("XML INVÁLIDO.").size() + h.LogLinesWith("RECUSADO").size();
  const Said again = said(h.Run());
  EXPECT_EQ(again.refusal, 1u);
  EXPECT_EQ(again.invalid, 1u);
  EXPECT_EQ(again.unconfigured, 1u);
  EXPECT_EQ(h.LogLinesWith("XML INVÁLIDO.").size() + h.LogLinesWith("RECUSADO").size(), logged_before + 2);
  EXPECT_EQ(h.LastSummary().refused, 1u);
  const Said quiet_again = said(h.Run());
  EXPECT_EQ(quiet_again.refusal + quiet_again.invalid + quiet_again.unconfigured, 0u);
}

TEST(SyncRun, RefusedAnswersRecordNothingAndRetry) {
  struct Case {
    const char* name;
    PortalReply reply;
    bool folder_error;        // ends the folder through the error barrier
    const char* log_message;  // an ERRO line the upload writes, or ""
  };
  const Case cases[] = {
      {"msg_200", Reply(200, R"({"msg":"200"})"), false, ""},
      {"html_500", Reply(500, "<html><body>Erro</body></html>", "text/html"), false, ""},
      {"empty_503", Reply(503, ""), false, ""},
      {"array", Reply(200, R"([1,2])"), true, "ERRO: Invalid class typecast"},
      {"no_msg", Reply(200, R"({"MSG":"100","e":"a/b"})"), false, R"({"MSG":"100","e":"a\/b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    std::string f = h.NewFolder("nfe");
    h.SetFolder("nfenfce_upload_xml_1", f);
    WriteFile(f + "/a.xml", SampleXml(1));
    h.portal().AlwaysReply(c.reply);

    bool had_errors = false;
    auto lines = h.Run(&had_errors);
    EXPECT_EQ(h.portal().Uploads().size(), 1u);
    EXPECT_THAT(h.Rows(), IsEmpty());
    EXPECT_THAT(h.LogLinesWith("ENVIADO."), IsEmpty());
    EXPECT_EQ(had_errors, c.folder_error);
    if (c.folder_error) {
      EXPECT_EQ(lines[0], "Ocorreu um erro: Invalid class typecast - ARQUIVO: " + f + "/a.xml");
      EXPECT_TRUE(lines[2].empty());
    }
    if (*c.log_message) {
      EXPECT_EQ(h.LogLinesWith(c.log_message).size(), 1u);
    }

    // Offered again at the next run; accepted this time.
    h.portal().AlwaysReply(PortalReply{});
    h.Run(&had_errors);
    EXPECT_FALSE(had_errors);
    EXPECT_EQ(h.portal().Uploads().size(), 2u);
    EXPECT_EQ(h.Rows().size(), 1u);
  }
}

// A failure of one document's exchange names the file and ends nothing: its
// folder goes on, and so do the folders after it.
TEST(SyncRun, DocumentErrorEndsNeitherItsFolderNorTheRun) {
  SyncHarness h;
  std::string a = h.NewFolder("a"), b = h.NewFolder("b");
  h.SetFolder("nfenfce_upload_xml_1", a);
  h.SetFolder("cte_upload_xml", b);
  WriteFile(a + "/1.xml", SampleXml(1));
  WriteFile(b + "/2.xml", SampleXml(2));
  h.portal().SetHandler([](const ReceivedRequest& r) {
    if (r.path == "/api/docs/nfenfce/upload") return Reply(200, "[]");
    return PortalReply{};
  });

  bool had_errors = false;
  auto lines = h.Run(&had_errors);
  EXPECT_TRUE(had_errors);
  // The failing document: error line naming it, date - time, empty line; then
  // its folder's own "Processando" line.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Ocorreu um erro: Invalid class typecast - ARQUIVO: " + a + "/1.xml");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(^\S+ - \S+$)"))) << lines[1];
  EXPECT_EQ(lines[2], "");
  auto folder_lines = FolderLines(lines);
  ASSERT_EQ(folder_lines.size(), 2u);
  EXPECT_EQ(folder_lines[0], "Processando Pasta: " + a);
  EXPECT_EQ(folder_lines[1], "Processando Pasta: " + b);
  EXPECT_EQ(h.Rows().size(), 1u);
  EXPECT_EQ(h.LastSummary().failed_folders, 0u);
  EXPECT_EQ(h.LastSummary().failed_documents, 1u);
  EXPECT_EQ(h.LastSummary().sent, 1u);
  EXPECT_FALSE(h.LastSummary().Clean());
  EXPECT_THAT(h.LastSummary().Text(), ::testing::EndsWith(" · Documentos com erro: 1"));
  // The log keeps the folder's lines before the ERRO line.
  auto log = h.home().LogLines();
  auto err = std::find_if(log.begin(), log.end(), [&](const std::string& l) {
    return LogMessage(l) == "ERRO: Invalid class typecast - ARQUIVO: " + a + "/1.xml";
  });
  ASSERT_NE(err, log.end());
  ASSERT_GE(err - log.begin(), 2);
  EXPECT_EQ(LogMessage(*(err - 2)), "PROCESSANDO :" + a);
  EXPECT_EQ(LogMessage(*(err - 1)), "PASTA: " + a);
}

TEST(SyncRun, PortalDownThenUp) {
  SyncHarness h;
  std::string a = h.NewFolder("a"), b = h.NewFolder("b");
  h.SetFolder("nfenfce_upload_xml_1", a);
  h.SetFolder("cte_upload_xml", b);
  WriteFile(a + "/1.xml", SampleXml(1));
  WriteFile(b + "/2.xml", SampleXml(2));
  std::string up = BaseUrl;
  BaseUrl = "http://127.0.0.1:1/";  // nothing listens there

  bool had_errors = false;
  auto lines = h.Run(&had_errors);
  EXPECT_TRUE(had_errors);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("Ocorreu um erro: ", 0) == 0; }),
            2);
  EXPECT_THAT(h.Rows(), IsEmpty());

  BaseUrl = up;
  h.Run(&had_errors);
  EXPECT_FALSE(had_errors);
  EXPECT_EQ(h.portal().Uploads().size(), 2u);
  EXPECT_EQ(h.Rows().size(), 2u);
}

TEST(SyncRun, EmptyBaseUrlSendsNothing) {
  SyncHarness h;
  std::string a = h.NewFolder("a");
  h.SetFolder("nfenfce_upload_xml_1", a);
  WriteFile(a + "/1.xml", SampleXml(1));
  BaseUrl.clear();
  bool had_errors = false;
  auto lines = h.Run(&had_errors);
  EXPECT_TRUE(had_errors);
  EXPECT_EQ(lines[0].rfind("Ocorreu um erro: ", 0), 0u) << lines[0];
  EXPECT_TRUE(h.portal().Requests().empty());
  EXPECT_THAT(h.Rows(), IsEmpty());
}

TEST(SyncRun, RegisterWithoutTable) {
  SyncHarness h;
  ASSERT_EQ(::unlink(h.RegisterPath().c_str()), 0);
  WriteFile(h.RegisterPath(), "");  // an empty database: no table arquivos
  std::string a = h.NewFolder("a"), empty = h.NewFolder("empty");
  h.SetFolder("nfenfce_upload_xml_1", a);
  h.SetFolder("cte_upload_xml", empty);
  WriteFile(a + "/1.xml", SampleXml(1));

  for (int run = 0; run < 2; ++run) {
    bool had_errors = false;
    auto lines = h.Run(&had_errors);
    EXPECT_TRUE(had_errors);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("no such table: arquivos"));
  }
  EXPECT_EQ(h.LogLinesWith("ERRO: ").size(), 2u);
  EXPECT_TRUE(h.portal().Requests().empty());
}

TEST(SyncRun, LinkLoopIsWalkedOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX symbolic links; the Windows suite walks a junction loop";
#else
  SyncHarness h;
  std::string a = h.NewFolder("a");
  h.SetFolder("nfenfce_upload_xml_1", a);
  WriteFile(a + "/sub/1.xml", SampleXml(1));
  ASSERT_EQ(::symlink(a.c_str(), (a + "/sub/back").c_str()), 0);
  ASSERT_EQ(::symlink((a + "/sub").c_str(), (a + "/sub/self").c_str()), 0);
  WriteFile(h.home().dir() + "/elsewhere/2.xml", SampleXml(2));
  ASSERT_EQ(::symlink((h.home().dir() + "/elsewhere").c_str(), (a + "/linked").c_str()), 0);

  bool had_errors = false;
  h.Run(&had_errors);
  EXPECT_FALSE(had_errors);
  // The loops are walked once; the link to a folder outside is not followed.
  EXPECT_THAT(Filenames(h.portal().Uploads()), UnorderedElementsAre("a/sub/1.xml"));
  EXPECT_EQ(h.LogLinesWith("LINK IGNORADO: " + a + "/linked -> ").size(), 1u);
#endif
}

// A run reads the settings file once, at its start: a folder changed while
// the run goes on is taken by the next run. A settings file of megabytes of
// blank lines is read like any other.
TEST(SyncRun, SettingsReadOnceAtTheStartOfARun) {
  SyncHarness h;
  std::string nfe = h.NewFolder("nfe"), cte = h.NewFolder("cte"), other = h.NewFolder("other");
  WriteFile(h.home().IniPath(), std::string(8 << 20, '\n') + ReadFile(h.home().IniPath()));
  h.SetFolder("nfenfce_upload_xml_1", nfe);
  h.SetFolder("cte_upload_xml", cte);
  WriteFile(nfe + "/1.xml", SampleXml(1));
  WriteFile(cte + "/2.xml", SampleXml(2));
  WriteFile(other + "/3.xml", SampleXml(3));
  h.portal().SetHandler([&](const ReceivedRequest& r) {
    if (r.path == "/api/docs/nfenfce/upload") h.SetFolder("cte_upload_xml", other);
    return PortalReply{};
  });

  h.Run();
  EXPECT_THAT(Filenames(h.portal().Uploads()), ElementsAre("nfe/1.xml", "cte/2.xml"));
  h.portal().ClearRequests();
  h.Run();
  EXPECT_THAT(Filenames(h.portal().Uploads()), ElementsAre("other/3.xml"));
}

// A run holds the lock of the register's file for its whole length. A run
// that finds it held by another copy (through the register's own name, or
// through a link to it) is skipped with one screen line and uploads
// nothing; the next run delivers.
TEST(SyncRun, RunLockOnTheRegister) {
  struct Case {
    const char* name;
    bool through_link;  // the other copy reaches the register through a link
  };
  for (const Case c : {Case{"held_by_another_copy", false}, Case{"held_through_a_link", true}}) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (c.through_link) continue;  // symbolic links need a privilege Wine's user lacks
#endif
    SyncHarness h;
    std::string nfe = h.NewFolder("nfe");
    h.SetFolder("nfenfce_upload_xml_1", nfe);
    WriteFile(nfe + "/1.xml", SampleXml(1));
    std::string other_name = h.RegisterPath();
    if (c.through_link) {
      other_name = h.home().dir() + "/link.db";
      std::filesystem::create_symlink(U8Path(h.RegisterPath()), U8Path(other_name));
    }
    platform::FileIdentityLock other;
    ASSERT_EQ(other.TryAcquire(other_name), platform::FileIdentityLock::Result::kAcquired);

    bool had_errors = false;
    auto lines = h.Run(&had_errors);
    EXPECT_TRUE(h.portal().Requests().empty());
    EXPECT_THAT(h.Rows(), IsEmpty());
    EXPECT_EQ(h.LogLinesWith("PROCESSANDO :").size(), 0u);
    EXPECT_FALSE(had_errors);
    ASSERT_EQ(lines.size(), 1u) << lines.size();
    EXPECT_THAT(lines[0], ::testing::EndsWith(" - Outra cópia do programa está enviando com este registro (" +
                                              h.RegisterPath() + "); esta rodada foi pulada."));
    other.Release();

    h.Run(&had_errors);
    EXPECT_FALSE(had_errors);
    EXPECT_THAT(Filenames(h.portal().Uploads()), ElementsAre("nfe/1.xml"));
    EXPECT_EQ(h.Rows().size(), 1u);
  }
}

// The register that BANCO/DATABASE names: a relative name below the
// program's folder, an absolute path where it says, in every spelling the
// system takes.
TEST(SyncRun, RegisterWhereDatabaseSays) {
  SyncHarness h;
  const std::string a = h.NewFolder("a");
  h.SetFolder("nfenfce_upload_xml_1", a);
  const std::string reg = h.RegisterPath();  // absolute, with "/"
  std::vector<std::pair<std::string, std::string>> spellings = {{"relative", "register.db"}, {"absolute", reg}};
#ifdef _WIN32
  std::string backslashes = reg;
  std::replace(backslashes.begin(), backslashes.end(), '/', '\\');
  spellings.emplace_back("backslashes", backslashes);
  spellings.emplace_back("long_path_prefix", "\\\\?\\" + backslashes);
#endif
  size_t delivered = 0;
  for (const auto& [name, database] : spellings) {
    SCOPED_TRACE(name + ": " + database);
    SettingsFile(h.home().IniPath()).WriteString("BANCO", "DATABASE", database);
    LoadDatabaseParams();
    WriteFile(a + "/" + name + ".xml", SampleXml(static_cast<int>(100 + delivered)));
    bool had_errors = true;
    const auto lines = h.Run(&had_errors);
    EXPECT_FALSE(had_errors) << ::testing::PrintToString(lines);
    EXPECT_EQ(h.Rows().size(), ++delivered);
  }
  EXPECT_EQ(h.portal().Uploads().size(), delivered);
}

TEST(SyncRun, FolderEndingInSlashKeepsIt) {
  SyncHarness h;
  std::string a = h.NewFolder("a");
  h.SetFolder("nfenfce_upload_xml_1", a + "/");
  WriteFile(a + "/2024/doc.xml", SampleXml(1));
  h.Run();
  EXPECT_THAT(Filenames(h.portal().Uploads()), ElementsAre("/2024/doc.xml"));
  EXPECT_EQ(h.LogLinesWith("ARQUIVO: " + a + "//2024/doc.xml ENVIADO.").size(), 1u);
}

// The summary lists each problem the run met, once, as a value the
// notifications are built from: a refusal by the document, a folder by its
// path, the portal and the register once whichever folder met them.
TEST(SyncRun, SummaryListsTheProblemsMet) {
  struct Case {
    const char* name;
    std::function<std::vector<RunProblem>(SyncHarness&, const std::string& a, const std::string& b)> stage;
  };
  const Case cases[] = {
      {"none",
       [](SyncHarness&, const std::string&, const std::string&) { return std::vector<RunProblem>{}; }},
      {"refusal and missing folder",
       [](SyncHarness& h, const std::string& a, const std::string&) {
         h.portal().SetHandler([](const ReceivedRequest& r) {
           if (r.body.find("<nNF>1</nNF>") != std::string::npos) return Reply(200, R"({"msg":"Chave duplicada"})");
           return PortalReply{};
         });
         const std::string missing = h.home().dir() + "/nao-existe";
         h.SetFolder("mdfe_upload_xml", missing);
         return std::vector<RunProblem>{{ProblemKind::kRefused, a + "/1.xml", "HTTP 200: Chave duplicada"},
                                        {ProblemKind::kFolder, missing, "a pasta não existe"}};
       }},
      {"portal out of reach in both folders",
       [](SyncHarness&, const std::string&, const std::string&) {
         BaseUrl = "http://127.0.0.1:1/";  // nothing listens there
         return std::vector<RunProblem>{{ProblemKind::kPortalUnreachable, "", ""}};
       }},
      {"register without its table",
       [](SyncHarness& h, const std::string&, const std::string&) {
         EXPECT_EQ(::unlink(h.RegisterPath().c_str()), 0);
         WriteFile(h.RegisterPath(), "");
         return std::vector<RunProblem>{{ProblemKind::kRegister, "", ""}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    const std::string a = h.NewFolder("a"), b = h.NewFolder("b");
    h.SetFolder("nfenfce_upload_xml_1", a);
    h.SetFolder("cte_upload_xml", b);
    WriteFile(a + "/1.xml", SampleXml(1));
    WriteFile(b + "/2.xml", SampleXml(2));
    const std::vector<RunProblem> want = c.stage(h, a, b);
    h.Run();
    const RunSummary& summary = h.LastSummary();
    EXPECT_TRUE(summary.folders_walked);
    ASSERT_EQ(summary.problems.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(summary.problems[i].kind, want[i].kind) << i;
      EXPECT_EQ(summary.problems[i].subject, want[i].subject) << i;
      // The portal's and the register's own words vary with the library.
      if (!want[i].detail.empty()) {
        EXPECT_EQ(summary.problems[i].detail, want[i].detail) << i;
      }
      EXPECT_FALSE(summary.problems[i].detail.empty()) << i;
      EXPECT_EQ(summary.problems[i].detail.find('\n'), std::string::npos) << i;
    }
    // Met again, listed again: what is news is the starter's to judge.
    h.Run();
    EXPECT_EQ(h.LastSummary().problems.size(), want.size());
  }
}

}  // namespace
}  // namespace sz::test
