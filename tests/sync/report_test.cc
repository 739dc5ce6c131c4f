// What a user is told: every refusal in the log once per program start, one
// summary line per run, folders left empty versus folders that are missing,
// and the upload key the settings name. Whole runs against the test portal
// and a real register file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "config/settings_file.h"
#include "support/sync_harness.h"
#include "sync/folders.h"
#include "sync/runner.h"

namespace sz::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

PortalReply Reply(int status, std::string body, std::string content_type = "application/json") {
  PortalReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// Each answer that is not an acceptance: logged once with the document, the
// status and what the portal said; counted at every run; never recorded;
// offered again. An answer in Latin-1 is read as UTF-8 with replacement
// characters, so its msg "100" still accepts.
// A portal address that leads to a web site: every document is refused with
// a page. The screen says once, with the page's title, that the address is
// most likely not the portal's; the log still names each document.
TEST(Refusals, WebPageAnswerSaidOnceWithItsTitle) {
  SyncHarness h;
  const std::string f = h.NewFolder("NFe");
  h.SetFolder("nfenfce_upload_xml_1", f);
  for (int i = 1; i <= 3; ++i) WriteFile(f + "/" + std::to_string(i) + ".xml", SampleXml(i));
  h.portal().AlwaysReply(Reply(200,
                               "<!DOCTYPE html>\n<html><head><title> Loja Exemplo - Início </title></head>"
                               "<body>Bem-vindo</body></html>",
                               "text/html"));
  for (int run = 0; run < 2; ++run) {
    const auto lines = h.Run();
    EXPECT_EQ(h.LastSummary().refused, 3u);
    EXPECT_EQ(CountStartingWith(lines, "Recusado pelo portal"), 0u);
    EXPECT_EQ(CountStartingWith(lines, " - O endereço do portal responde com uma página da web (HTTP 200, título: "
                                       "\"Loja Exemplo - Início\"): provavelmente não é o endereço do portal."),
              run == 0 ? 1u : 0u);
  }
  EXPECT_EQ(h.LogLinesWith("RECUSADO: HTTP 200 - <!DOCTYPE html>").size(), 3u);
  EXPECT_THAT(h.Rows(), IsEmpty());
}

TEST(Refusals, LoggedOncePerStartCountedNotRecorded) {
  struct Case {
    const char* name;
    PortalReply reply;
    bool accepted;
    std::string logged;  // what follows "RECUSADO: " in the log line
  };
  const Case cases[] = {
      {"msg_200", Reply(200, R"({"msg":"200"})"), false, "HTTP 200 - 200"},
      {"msg_text", Reply(200, R"({"msg":"Chave de acesso duplicada"})"), false, "HTTP 200 - Chave de acesso duplicada"},
      {"html_404", Reply(404, "<html>\r\n<h1>Not Found</h1>\n</html>", "text/html"), false,
       R"(HTTP 404 - <html>\r\n<h1>Not Found</h1>\n</html>)"},
      {"empty_500", Reply(500, ""), false, "HTTP 500 - (resposta vazia)"},
      {"json_without_msg", Reply(200, R"({"erro":"chave/errada","n":1})"), false,
       R"(HTTP 200 - {"erro":"chave\/errada","n":1})"},
      {"latin1_msg_100", Reply(200, "{\"msg\":\"100\",\"texto\":\"N\xE3o h\xE1 erro\"}"), true, ""},
      {"latin1_msg_refused", Reply(200, "{\"msg\":\"N\xE3o\"}"), false, "HTTP 200 - N\xEF\xBF\xBDo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    const std::string f = h.NewFolder("NFe");
    h.SetFolder("nfenfce_upload_xml_1", f);
    const std::string doc = SampleXml(1);
    WriteFile(f + "/a.xml", doc);
    h.portal().AlwaysReply(c.reply);

    bool had_errors = true;
    auto lines = h.Run(&had_errors);
    EXPECT_FALSE(had_errors);  // a refusal does not end the folder
    EXPECT_EQ(h.portal().Uploads().size(), 1u);
    if (c.accepted) {
      EXPECT_THAT(h.Rows(), ::testing::ElementsAre(RegisterRow{std::string(UploadRoutes[0]), Sha1Hex(doc)}));
      EXPECT_EQ(h.LastSummary().sent, 1u);
      EXPECT_EQ(h.LastSummary().refused, 0u);
      EXPECT_TRUE(h.LastSummary().Clean());
      EXPECT_THAT(h.LogLinesWith("RECUSADO"), IsEmpty());
      continue;
    }
    const std::string line = "-ERRO-Class: TForm1.ListFilesFolder-mensagem: ARQUIVO: " + f + "/a.xml RECUSADO: " + c.logged;
    EXPECT_THAT(h.Rows(), IsEmpty());
    EXPECT_EQ(h.LastSummary().refused, 1u);
    EXPECT_FALSE(h.LastSummary().Clean());
    auto refused = h.LogLinesWith("RECUSADO");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_THAT(refused[0], EndsWith(line));
    // A web page is no portal's answer: the screen says so, with its title
    // (none here), instead of showing the page.
    const bool page = c.reply.content_type == "text/html";
    EXPECT_EQ(CountStartingWith(lines, " - Recusado pelo portal: " + f + "/a.xml ("), page ? 0u : 1u);
    EXPECT_EQ(CountStartingWith(lines, " - O endereço do portal responde com uma página da web (HTTP 404, título: \"\")"),
              page ? 1u : 0u);
    EXPECT_THAT(lines, ::testing::Contains(EndsWith("Recusados: 1 · XML inválido: 0 · Já enviados: 0 · Pastas com erro: 0")));

    // Offered again and counted, but the log and the screen already said it.
    lines = h.Run();
    EXPECT_EQ(h.portal().Uploads().size(), 2u);
    EXPECT_EQ(h.LastSummary().refused, 1u);
    EXPECT_EQ(h.LogLinesWith("RECUSADO").size(), 1u);
    EXPECT_EQ(CountStartingWith(lines, "Recusado pelo portal"), 0u);

    // A new answer is news.
    h.portal().AlwaysReply(Reply(403, R"({"msg":"Chave inválida"})"));
    h.Run();
    refused = h.LogLinesWith("RECUSADO");
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_THAT(refused[1], EndsWith("/a.xml RECUSADO: HTTP 403 - Chave inválida"));

    // So is the same answer after the program started again.
    h.NewProgramStart();
    h.Run();
    EXPECT_EQ(h.LogLinesWith("RECUSADO").size(), 3u);

    // Accepted at last: recorded, and the next refusal of it would be news.
    h.portal().AlwaysReply(PortalReply{});
    h.Run();
    EXPECT_EQ(h.Rows().size(), 1u);
    EXPECT_EQ(h.LastSummary().sent, 1u);
    EXPECT_EQ(h.LastSummary().refused, 0u);
    EXPECT_TRUE(h.LastSummary().Clean());
  }
}

// Two documents refused, one changed by a byte between runs: the changed one
// is another document and is logged again, the other is not.
TEST(Refusals, ChangedDocumentIsNews) {
  SyncHarness h;
  const std::string f = h.NewFolder("CTe");
  h.SetFolder("cte_upload_xml", f);
  WriteFile(f + "/a.xml", SampleXml(1));
  WriteFile(f + "/b.xml", SampleXml(2));
  h.portal().AlwaysReply(Reply(200, R"({"msg":"Rejeitado"})"));
  h.Run();
  EXPECT_EQ(h.LogLinesWith("RECUSADO").size(), 2u);
  WriteFile(f + "/b.xml", SampleXml(3));
  h.Run();
  auto refused = h.LogLinesWith("RECUSADO");
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_THAT(refused[2], HasSubstr("/b.xml RECUSADO"));
  EXPECT_EQ(h.LastSummary().refused, 2u);
}

// Every run ends with one summary line, on screen and in the log, and the
// starter's observer gets the same figures with the time the run ended.
TEST(Summary, CountsWhatBecameOfEachDocument) {
  SyncHarness h;
  const std::string nfe = h.NewFolder("NFe");
  const std::string cte = h.NewFolder("CTe");
  h.SetFolder("nfenfce_upload_xml_1", nfe);
  h.SetFolder("cte_upload_xml", cte);
  h.SetFolder("mdfe_upload_xml", h.home().dir() + "/MDFe-desligado");  // configured, missing
  h.SetFolder("events_upload_cte_xml_1", h.NewFolder("vazio"));
  for (int i = 1; i <= 3; ++i) WriteFile(nfe + "/" + std::to_string(i) + ".xml", SampleXml(i));
  WriteFile(nfe + "/quebrado.xml", "<nfe>");
  WriteFile(cte + "/ja.xml", SampleXml(10));
  h.RegisterExec("insert into arquivos values ('api/docs/cte/upload', '" + Sha1Hex(SampleXml(10)) + "')");
  WriteFile(cte + "/recusado.xml", SampleXml(11));
  WriteFile(cte + "/recusado2.xml", SampleXml(12));
  h.portal().SetHandler([](const ReceivedRequest& r) {
    return r.body.find("recusado") != std::string::npos ? Reply(200, R"({"msg":"Duplicado"})") : PortalReply{};
  });

  const std::string expected = "Enviados: 3 · Recusados: 2 · XML inválido: 1 · Já enviados: 1 · Pastas com erro: 1";
  RecordingObserver observer;
  const std::time_t before = std::time(nullptr);
  SyncRunner runner;
  runner.Start(h.NextRunConfig(), observer);
  for (int i = 0; i < 600 && observer.finished() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  runner.Stop();
  ASSERT_EQ(observer.finished(), 1);

  const RunSummary summary = observer.Finished();
  EXPECT_EQ(summary.Text(), expected);
  EXPECT_GE(summary.finished_at, before);
  EXPECT_FALSE(summary.Clean());
  const auto lines = observer.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[lines.size() - 2], EndsWith(" - " + expected));
  EXPECT_EQ(lines.back(), "");
  auto logged = h.LogLinesWith("Enviados: ");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], EndsWith("-ERRO-Class: TProcessa.Execute-mensagem: " + expected));
  EXPECT_EQ(h.Rows().size(), 4u);

  // A clean run's summary is an INFO line.
  h.SetFolder("mdfe_upload_xml", "");
  h.portal().AlwaysReply(PortalReply{});
  h.Run();
  EXPECT_EQ(h.LastSummary().Text(), "Enviados: 2 · Recusados: 0 · XML inválido: 1 · Já enviados: 4 · Pastas com erro: 0");
  EXPECT_TRUE(h.LastSummary().Clean());
  logged = h.LogLinesWith("Enviados: ");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_THAT(logged[1], HasSubstr("-INFO-Class: TProcessa.Execute-mensagem: Enviados: 2 "));
}

// An empty setting is a folder not configured: not an error, one screen line
// per program start for all of them. A configured folder that does not exist
// is named on screen and in the log at every run, and counts as a folder
// with an error.
TEST(Folders, EmptyIsNotConfiguredMissingIsNamed) {
  SyncHarness h;
  const std::string missing = h.home().dir() + "/XML/sumiu";
  h.SetFolder("cte_upload_xml", missing);

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    bool had_errors = true;
    const auto lines = h.Run(&had_errors);
    EXPECT_FALSE(had_errors);
    EXPECT_EQ(CountStartingWith(lines, " - Pastas não configuradas: 12 de 13."), run == 1 ? 1u : 0u);
    EXPECT_EQ(CountStartingWith(lines, " - Caminho Inválido ou não Configurado: " + missing), 1u);
    EXPECT_EQ(CountStartingWith(lines, "Caminho Inválido"), 1u);
    EXPECT_EQ(h.LastSummary().failed_folders, 1u);
    EXPECT_FALSE(h.LastSummary().Clean());
  }
  // The log: the missing folder at each run, nothing for the empty ones.
  EXPECT_EQ(h.LogLinesWith("PASTA: " + missing + " - NÃO EXISTE.").size(), 2u);
  EXPECT_EQ(h.LogLinesWith("NÃO EXISTE.").size(), 2u);
  EXPECT_EQ(h.LogLinesWith("PROCESSANDO :").size(), 2u);
  EXPECT_EQ(h.LogLinesWith("PASTAS NÃO CONFIGURADAS: 12 de 13").size(), 1u);
  size_t erro_lines = 0;
  for (const auto& l : h.home().LogLines()) erro_lines += l.find("-ERRO-") != std::string::npos;
  EXPECT_EQ(erro_lines, 4u);  // per run: the missing folder and the summary

  // Once the folder exists, nothing is wrong.
  MakeDirs(missing);
  const auto lines = h.Run();
  EXPECT_EQ(CountStartingWith(lines, "Processando Pasta: " + missing), 1u);
  EXPECT_TRUE(h.LastSummary().Clean());
}

// Without a watched folder or without the portal's URL nothing can be
// delivered: the run says what is missing, on screen and in the log, once per
// program start, walks nothing, and is not clean at any run (so --once ends
// with 1), until both are configured.
TEST(Folders, NothingToDeliverIsNotSuccess) {
  const std::string kNoFolder = "Nenhuma pasta configurada: nada será enviado.";
  const std::string kNoUrl = "URL do portal não configurada: nada será enviado.";
  struct Case {
    const char* name;
    bool folder, url;  // configured
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"no_folder", false, true, {kNoFolder}},
      {"no_url", true, false, {kNoUrl}},
      {"neither", false, false, {kNoFolder, kNoUrl}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    const std::string nfe = h.NewFolder("NFe");
    WriteFile(nfe + "/a.xml", SampleXml(1));
    const std::string missing = h.home().dir() + "/sumiu";
    if (c.folder) {
      h.SetFolder("nfenfce_upload_xml_1", nfe);
      h.SetFolder("cte_upload_xml", missing);
    }
    const std::string url = BaseUrl;
    if (!c.url) BaseUrl.clear();

    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      const auto lines = h.Run();
      for (const auto& text : c.said) {
        EXPECT_EQ(CountStartingWith(lines, "Ocorreu um erro: " + text), run == 1 ? 1u : 0u) << text;
        const auto logged = h.LogLinesWith(text);
        ASSERT_EQ(logged.size(), 1u) << text;
        EXPECT_THAT(logged[0], HasSubstr("-ERRO-Class: TProcessa.Execute-mensagem: ERRO: " + text));
      }
      EXPECT_EQ(CountStartingWith(lines, "Nenhuma pasta configurada"), c.folder || run > 1 ? 0u : 1u);
      EXPECT_EQ(CountStartingWith(lines, "URL do portal não configurada"), c.url || run > 1 ? 0u : 1u);
      EXPECT_FALSE(h.LastSummary().Clean());
      EXPECT_TRUE(h.LastSummary().local_problem);
      // Nothing walked: no folder line, no count of folders left empty.
      EXPECT_EQ(CountStartingWith(lines, "Processando Pasta"), 0u);
      EXPECT_EQ(CountStartingWith(lines, "Caminho Inválido"), 0u);
      EXPECT_EQ(CountStartingWith(lines, "Pastas não configuradas"), 0u);
      EXPECT_THAT(lines, ::testing::Contains(EndsWith(
                             " - Enviados: 0 · Recusados: 0 · XML inválido: 0 · Já enviados: 0 · Pastas com erro: 0")));
      EXPECT_EQ(h.LogLinesWith("Enviados: ").size(), static_cast<size_t>(run));
      EXPECT_THAT(h.LogLinesWith("Enviados: ").back(), HasSubstr("-ERRO-"));
    }
    EXPECT_TRUE(h.portal().Requests().empty());
    EXPECT_THAT(h.Rows(), IsEmpty());

    // Both configured: the document goes.
    BaseUrl = url;
    h.SetFolder("nfenfce_upload_xml_1", nfe);
    h.SetFolder("cte_upload_xml", "");
    h.Run();
    EXPECT_TRUE(h.LastSummary().Clean()) << h.LastSummary().Text();
    EXPECT_EQ(h.LastSummary().sent, 1u);
  }
}

// Names whose extension is ".xml" in another case are not documents, as on
// every system; since Windows shows no difference, each is named in the log
// once per program start with its own extension. They leave the run clean.
TEST(Folders, ExtensionInAnotherCaseIsNamedOncePerStart) {
  SyncHarness h;
  const std::string f = h.NewFolder("NFe");
  h.SetFolder("nfenfce_upload_xml_1", f);
  WriteFile(f + "/nota.xml", SampleXml(1));
  // No name is another's in another case: Windows would take it for that one.
  const std::vector<std::pair<std::string, std::string>> named = {
      {"ENTRADA.XML", ".XML"}, {"misto.Xml", ".Xml"}, {"sub/outra.xmL", ".xmL"}};
  for (size_t i = 0; i < named.size(); ++i) WriteFile(f + "/" + named[i].first, SampleXml(2 + static_cast<int>(i)));
  // Not named: hidden, another extension, no extension, and a folder.
  WriteFile(f + "/.oculta.XML", SampleXml(30));
  WriteFile(f + "/nota.XML.bak", SampleXml(31));
  WriteFile(f + "/XML", SampleXml(32));
  WriteFile(f + "/pasta.XML/dentro.xml", SampleXml(33));

  auto count = [&](const std::string& name, const std::string& ext) {
    return h.LogLinesWith("ARQUIVO: " + f + "/" + name + " - IGNORADO: extensão " + ext + " em maiúsculas").size();
  };
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    h.Run();
    EXPECT_TRUE(h.LastSummary().Clean());
    for (const auto& [name, ext] : named) EXPECT_EQ(count(name, ext), 1u) << name;
    EXPECT_EQ(h.LogLinesWith("IGNORADO: extensão").size(), named.size());
  }
  std::vector<std::string> sent;
  for (const auto& u : h.portal().Uploads()) sent.push_back(u.filename);
  EXPECT_THAT(sent, ::testing::UnorderedElementsAre("NFe/nota.xml", "NFe/pasta.XML/dentro.xml"));

  // Said again after the program started again.
  h.NewProgramStart();
  h.Run();
  for (const auto& [name, ext] : named) EXPECT_EQ(count(name, ext), 2u) << name;
}

// A document over the size limit is neither read nor sent, and counted: the
// summary names it and is an ERRO line.
TEST(Summary, DocumentOverTheLimitIsCounted) {
  SyncHarness h;
  const std::string f = h.NewFolder("NFe");
  h.SetFolder("nfenfce_upload_xml_1", f);
  SettingsFile(h.home().IniPath()).WriteString("config", "MaxDocumentMiB", "1");
  std::string big = SampleXml(7);
  big.insert(big.size() - 1, "<!--" + std::string((1 << 20) + 10, 'x') + "-->");
  WriteFile(f + "/grande.xml", big);
  WriteFile(f + "/a.xml", SampleXml(1));

  const auto lines = h.Run();
  const std::string expected =
      "Enviados: 1 · Recusados: 0 · XML inválido: 0 · Já enviados: 0 · Pastas com erro: 0 · Maiores que o limite: 1";
  EXPECT_EQ(h.LastSummary().Text(), expected);
  EXPECT_FALSE(h.LastSummary().Clean());
  EXPECT_THAT(lines, ::testing::Contains(EndsWith(" - " + expected)));
  const auto logged = h.LogLinesWith("Enviados: ");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], EndsWith("-ERRO-Class: TProcessa.Execute-mensagem: " + expected));
  EXPECT_EQ(h.portal().Uploads().size(), 1u);
}

// The upload key: WEBSERVICE/Key when set, the built-in key otherwise.
TEST(UploadKey, FromTheSettingsOrTheDefault) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: the key is absent
    std::string sent;
  };
  const Case cases[] = {
      {"absent", nullptr, "KestrelMX"},
      {"empty", "", "KestrelMX"},
      {"set", "ChaveDoCliente-42", "ChaveDoCliente-42"},
      {"with_blank", "Outra Chave", "Outra Chave"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    const std::string f = h.NewFolder("NFe");
    h.SetFolder("nfenfce_upload_xml_1", f);
    WriteFile(f + "/a.xml", SampleXml(1));
    if (c.value) SettingsFile(h.home().IniPath()).WriteString("WEBSERVICE", "Key", c.value);
    h.Run();
    const auto uploads = h.portal().Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].key, c.sent);
    EXPECT_EQ(h.Rows().size(), 1u);
  }
}

}  // namespace
}  // namespace sz::test
