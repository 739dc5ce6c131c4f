// Portal faults: each is injected into a whole run, then a clean run follows.
// Whatever the portal does, a document is recorded only after an answer that
// accepts it, and every document not recorded is offered again.
#include <algorithm>
#include <chrono>
#include <regex>
#include <cstring>
#include <thread>

#include "config/settings_file.h"
#include "faults/fault_cases.h"
#include "sync/run_config.h"

namespace sz::test {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

PortalReply Reply(int status, std::string body, std::string type) {
  PortalReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

const std::string kHtml = "<html><head><title>Erro</title></head><body><h1>Erro</h1></body></html>";

// The test portal misbehaves on the NF-e route only; the CT-e folder after it
// must be delivered in the same run.
TEST(PortalFaults, AnswersOnOneRoute) {
  struct Case {
    const char* name;
    PortalReply reply;
    const char* error;  // the screen error of the NF-e folder, or "" for a silent refusal
    int posts_a = 1;    // how often the NF-e document reached the portal
  };
  PortalReply dropped;
  dropped.drop = true;
  PortalReply silent;
  silent.delay_ms = 30000;
  // The same POST again and again (a 307 to itself), until the client gives up.
  PortalReply loop = Reply(307, "", "text/plain");
  loop.headers.emplace("Location", std::string("/") + kNfeRoute);
  const Case cases[] = {
      {"accepted_then_closed_without_answer", dropped, "Server returned nothing"},
      {"answer_never_comes", silent, "Timeout was reached"},
      {"401_html", Reply(401, kHtml, "text/html"), ""},
      {"403_empty", Reply(403, "", "text/html"), ""},
      {"404_html", Reply(404, kHtml, "text/html"), ""},
      {"500_empty", Reply(500, "", "application/json"), ""},
      {"503_html", Reply(503, kHtml, "text/html"), ""},
      {"200_truncated_json", Reply(200, R"({"msg":"10)", "application/json"), ""},
      // An error status is a refusal whatever its body says.
      {"401_saying_100", Reply(401, kAccepted, "application/json"), ""},
      {"404_saying_100", Reply(404, kAccepted, "application/json"), ""},
      {"413_saying_100", Reply(413, R"({"msg":100})", "application/json"), ""},
      {"500_saying_100", Reply(500, kAccepted, "application/json"), ""},
      {"redirect_loop", loop, "Maximum (5) redirects followed", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    TwoFolders f(h);
    h.Script([&](const ReceivedRequest& r) {
      return r.path == std::string("/") + kNfeRoute ? c.reply : PortalReply{};
    });

    RunOutcome faulty = h.Step();
    // The NF-e document reached the portal (once, or at each turn of the
    // redirect loop); the CT-e folder went on and was delivered.
    std::vector<RouteHash> sent(static_cast<size_t>(c.posts_a), f.sent_a);
    sent.push_back(f.sent_b);
    EXPECT_THAT(faulty.Sent(), ::testing::UnorderedElementsAreArray(sent));
    EXPECT_EQ(faulty.Recorded(), (std::set<RouteHash>{f.sent_b}));
    EXPECT_EQ(faulty.LogCount("ENVIADO."), 1u);
    if (*c.error) {
      EXPECT_TRUE(faulty.had_errors);
      ASSERT_FALSE(faulty.screen.empty());
      EXPECT_THAT(faulty.screen[0], HasSubstr("Ocorreu um erro: Falha no envio para " + h.portal().BaseUrl() + kNfeRoute));
      EXPECT_THAT(faulty.screen[0], HasSubstr(c.error));
      EXPECT_EQ(faulty.LogCount(std::string("ERRO: Falha no envio para ")), 1u);
    } else {
      EXPECT_FALSE(faulty.had_errors) << Join(faulty.screen);
      EXPECT_EQ(faulty.ErrorLines(), 0u);
      EXPECT_EQ(faulty.LogCount("ERRO"), 0u) << Join(faulty.log);
      // A refusal, said as one, with the status it came with.
      EXPECT_EQ(faulty.LogCount("ARQUIVO: " + f.nfe + "/a.xml RECUSADO: HTTP " + std::to_string(c.reply.status)), 1u)
          << Join(faulty.log);
      EXPECT_EQ(h.LastSummary().refused, 1u);
    }

    h.Script(nullptr);
    RunOutcome clean = h.Step();
    EXPECT_THAT(clean.Sent(), UnorderedElementsAre(f.sent_a));  // offered again, the other not again
    ExpectCleanRun(clean, {f.sent_a, f.sent_b});
  }
}

// Only an answer to the POST that carried the document can accept it, and
// the key, the URL's credentials and the document go nowhere but the
// portal's own origin: a redirect that would turn the POST into a GET, or
// lead to another host, another port or from https to http, is a refusal
// reported with its target (never with credentials it carries), on screen
// and in the log; a 307/308 to another path of the same origin repeats the
// same POST there.
TEST(PortalFaults, RedirectsKeepTheOrigin) {
  enum Start { kHttp, kHttps };
  enum Target { kOtherHost, kSameOriginOtherPath, kSameHostOtherPort, kSameHostHttps, kSameHostHttp };
  struct Case {
    const char* name;
    int status;
    Start start;
    Target target;
    const char* refusal;  // the reason logged, or nullptr: delivered through the redirect
  };
  const Case cases[] = {
      {"307_to_another_host", 307, kHttp, kOtherHost, "outro servidor"},
      {"302_to_another_host", 302, kHttp, kOtherHost, "o pedido viraria GET"},
      {"303_on_the_same_host", 303, kHttp, kSameOriginOtherPath, "o pedido viraria GET"},
      {"307_to_another_path_of_the_origin", 307, kHttp, kSameOriginOtherPath, nullptr},
      {"308_to_another_path_of_the_origin", 308, kHttp, kSameOriginOtherPath, nullptr},
      {"308_to_another_port_of_the_host", 308, kHttp, kSameHostOtherPort, "outra porta do servidor"},
      {"307_from_http_to_https_on_another_port", 307, kHttp, kSameHostHttps, "outra porta do servidor"},
      {"307_from_https_to_http", 307, kHttps, kSameHostHttp, "o envio perderia o https"},
  };
  std::string skipped;  // cases that need the HTTPS portal, where there is none
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.start == kHttps || c.target == kSameHostHttps) && kTlsPortalUnavailable) {
      skipped += std::string(skipped.empty() ? "" : ", ") + c.name;
      continue;
    }
    FaultHarness h;
    TwoFolders f(h);
    // Another machine and another service of this one, that would accept
    // anything, GET or POST.
    TestPortal other_host("127.0.0.2");
    TestPortal other_port;
    const std::string route = std::string("/") + kNfeRoute;
#ifndef _WIN32
    TlsPortal tls(h);
    TempDir ca;
    WriteFile(ca / "portal.pem", tls.CertPem());
    h.tuning().upload.ca_file = ca / "portal.pem";
    if (c.start == kHttps) BaseUrl = tls.BaseUrl();
    const std::string tls_url = tls.BaseUrl();
#else
    const std::string tls_url;
#endif
    const std::string first = (c.start == kHttps ? tls_url : h.portal().BaseUrl()) + kNfeRoute;
    const std::string other = "127.0.0.2:" + std::to_string(other_host.Port());
    std::string location, shown;
    switch (c.target) {
      case kOtherHost:
        location = "http://intruso:Senha99@" + other + route;
        shown = "http://" + other + route;
        break;
      case kSameOriginOtherPath:
        location = route + "/outra";
        shown = first + "/outra";
        break;
      case kSameHostOtherPort:
        location = shown = other_port.BaseUrl() + kNfeRoute;
        break;
      case kSameHostHttps:
        location = shown = tls_url + kNfeRoute;
        break;
      case kSameHostHttp:
        location = shown = h.portal().BaseUrl() + kNfeRoute;
        break;
    }
#ifndef _WIN32
    if (c.start == kHttps) tls.RedirectTo(route, location);
#endif
    h.Script([&](const ReceivedRequest& r) {
      PortalReply reply;
      if (r.path == route && c.start == kHttp) {
        reply.status = c.status;
        reply.headers.emplace("Location", location);
        reply.body = kAccepted;  // never an acceptance: the redirect is the answer
      } else if (r.path == route + "/outra") {
        ReceivedRequest same = r;  // accepted for the route the document was sent to
        same.path = route;
        h.NoteAccepted(same);
      }
      return reply;
    });

    RunOutcome faulty = h.Step();
    EXPECT_FALSE(faulty.had_errors) << Join(faulty.screen);
    EXPECT_TRUE(other_host.Requests().empty());
    EXPECT_TRUE(other_port.Requests().empty());
    for (const auto& line : faulty.log) EXPECT_EQ(line.find("Senha99"), std::string::npos) << line;
    for (const auto& line : faulty.screen) EXPECT_EQ(line.find("Senha99"), std::string::npos) << line;
    if (c.refusal) {
      EXPECT_EQ(faulty.Recorded(), (std::set<RouteHash>{f.sent_b}));
      const std::string said = "redirecionamento de " + first + " para " + shown + " recusado (" + c.refusal;
      EXPECT_EQ(faulty.LogCount("ARQUIVO: " + f.nfe + "/a.xml RECUSADO: HTTP " + std::to_string(c.status) + " - " + said),
                1u)
          << Join(faulty.log);
      EXPECT_TRUE(faulty.ScreenHas("Recusado pelo portal: " + f.nfe + "/a.xml (HTTP " + std::to_string(c.status) + ": " +
                                   said))
          << Join(faulty.screen);
      EXPECT_EQ(h.LastSummary().refused, 1u);
#ifndef _WIN32
      if (c.target == kSameHostHttps) {
        EXPECT_EQ(tls.uploads(), 0);
      }
      if (c.start == kHttps) {
        EXPECT_EQ(tls.redirected(), 1);
        EXPECT_TRUE(h.portal().Requests().empty());  // the document never went out over plain http
        tls.RedirectTo("", "");
      }
#endif
      h.Script(nullptr);
      RunOutcome clean = h.Step();
      ExpectCleanRun(clean, {f.sent_a, f.sent_b});
    } else {
      ExpectCleanRun(faulty, {f.sent_a, f.sent_b});
      EXPECT_EQ(faulty.LogCount("RECUSADO"), 0u) << Join(faulty.log);
      // The same POST, key and document, went to the new path.
      std::vector<Upload> moved;
      for (const Upload& u : faulty.uploads) {
        if (u.route == std::string(kNfeRoute) + "/outra") moved.push_back(u);
      }
      ASSERT_EQ(moved.size(), 1u);
      EXPECT_EQ(moved[0].content, f.a);
      EXPECT_EQ(moved[0].key, std::string(kDefaultUploadKey));
      EXPECT_TRUE(h.Step().Sent().empty());
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "not run, " << kTlsPortalUnavailable << ": " << skipped;
}

// Faults below HTTP hit every folder of the run; each folder reports its own
// error and the run still walks all thirteen.
TEST(PortalFaults, ConnectionFaults) {
  struct Case {
    const char* name;
    // Starts the faulty portal and gives its base URL; the returned object
    // keeps it alive for the faulty run.
    std::function<std::shared_ptr<void>(std::string& url)> start;
    const char* error;  // a regular expression
    std::function<void(RunTuning&)> tune = nullptr;  // the run's limits, when the case needs others
    size_t pad = 4 << 20;  // a big document, so that a reset comes while it is still being sent
  };
  // A portal that reads the request `bytes_per_tick` bytes every 100 ms, for
  // at most 30 s, and never answers.
  auto slow_reader = [](size_t bytes_per_tick) {
    return [bytes_per_tick](std::string& url) -> std::shared_ptr<void> {
      auto server = std::make_shared<RawServer>([bytes_per_tick](SocketFd fd, const std::atomic<bool>& stopping) {
        std::vector<char> buf(bytes_per_tick);
        for (int tick = 0; tick < 300 && !stopping; ++tick) {
          if (Receive(fd, buf.data(), buf.size()) <= 0) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      url = server->BaseUrl();
      return server;
    };
  };
  const Case cases[] = {
      {"connection_refused",
       [](std::string& url) -> std::shared_ptr<void> {
         int port;
         {
           TestPortal gone;
           port = gone.Port();
         }
         url = "http://127.0.0.1:" + std::to_string(port) + "/";
         return nullptr;
       },
       // The user's words first, curl's after them.
       "não foi possível conectar ao portal \\(fora do ar ou bloqueado\\) - Couldn't connect to server"},
      {"reset_mid_request",
       [](std::string& url) -> std::shared_ptr<void> {
         auto server = std::make_shared<RawServer>([](SocketFd fd, const std::atomic<bool>&) {
           RawServer::ReadRequest(fd, 1000);
           ResetOnClose(fd);
         });
         url = server->BaseUrl();
         return server;
       },
       // Whichever write meets the reset; Winsock's words for it on Windows.
       "Connection reset by peer|Broken pipe|Connection was reset"},
      {"slow_trickle",
       [](std::string& url) -> std::shared_ptr<void> {
         // A complete, accepting answer, padded and sent one byte every
         // 50 ms: it would take 100 s to arrive.
         auto server = std::make_shared<RawServer>([](SocketFd fd, const std::atomic<bool>& stopping) {
           RawServer::ReadRequest(fd, SIZE_MAX);
           std::string body = kAccepted + std::string(2000 - std::strlen(kAccepted), ' ');
           std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n";
           Send(fd, head.data(), head.size());
           for (char c : body) {
             if (stopping || Send(fd, &c, 1) != 1) return;
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
           }
         });
         url = server->BaseUrl();
         return server;
       },
       "a resposta do portal não terminou em 1 s"},
      // Reading 16 KB/s: the counters move (every few seconds, as the
      // receiver opens its window a segment at a time), so no stall check
      // ends it; the floor on the average speed does.
      {"upload_below_the_speed_floor", slow_reader(1600), "a menos de 262144 bytes/s em média durante 1 s",
       [](RunTuning& t) {
         t.upload.stall_timeout_s = 10;
         t.upload.min_upload_bytes_per_s = 256 << 10;
         t.upload.speed_window_s = 1;
       },
       24 << 20},
      // Reading 640 KB/s, above the floor, but the document would need half a
      // minute: the cap per document ends it.
      {"upload_past_the_cap_per_document", slow_reader(64 << 10), "o envio do documento passou de 2 s",
       [](RunTuning& t) {
         t.upload.stall_timeout_s = 10;
         t.upload.min_upload_bytes_per_s = 16 << 10;
         t.upload.speed_window_s = 1;
         t.upload.transfer_cap_s = 2;
       },
       24 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    TwoFolders f(h, SampleXml(1) + "<!--" + std::string(c.pad, 'x') + "-->\n");
    if (c.tune) c.tune(h.tuning());
    // Documents above the default size limit: the settings raise it.
    if (c.pad >= kDefaultMaxDocumentBytes) SettingsFile(h.home().IniPath()).WriteString("config", "MaxDocumentMiB", "64");
    const std::string good = BaseUrl;
    std::string url;
    auto server = c.start(url);
    BaseUrl = url;

    RunOutcome faulty = h.Step();
    EXPECT_TRUE(faulty.had_errors);
    EXPECT_TRUE(faulty.Recorded().empty());
    EXPECT_EQ(faulty.LogCount("ENVIADO."), 0u);
    EXPECT_EQ(faulty.ErrorLines(), 2u) << Join(faulty.screen);
    for (const char* route : {kNfeRoute, kCteRoute}) {
      EXPECT_TRUE(faulty.ScreenHas("Ocorreu um erro: Falha no envio para " + url + route)) << Join(faulty.screen);
    }
    EXPECT_TRUE(std::any_of(faulty.screen.begin(), faulty.screen.end(), [&](const std::string& l) {
      return std::regex_search(l, std::regex(c.error));
    })) << Join(faulty.screen);
    EXPECT_EQ(faulty.LogCount("PROCESSANDO :"), 2u);  // the two configured folders
    server.reset();

    BaseUrl = good;
    h.tuning() = FaultTuning();
    RunOutcome clean = h.Step();
    EXPECT_THAT(clean.Sent(), UnorderedElementsAre(f.sent_a, f.sent_b));
    ExpectCleanRun(clean, {f.sent_a, f.sent_b});
  }
}

// The untrusted portal receives nothing; the same portal, once its
// certificate is trusted, receives both documents.
TEST(PortalFaults, HttpsPortalOnlyWhenTrusted) {
#ifdef _WIN32
  GTEST_SKIP() << "not run, " << kTlsPortalUnavailable;
#else
  FaultHarness h;
  TwoFolders f(h);
  TlsPortal tls(h);
  BaseUrl = tls.BaseUrl();

  RunOutcome untrusted = h.Step();
  EXPECT_EQ(tls.uploads(), 0);
  EXPECT_EQ(untrusted.ErrorLines(), 2u);
  EXPECT_TRUE(untrusted.ScreenHas("o certificado do portal não é confiável - "))
      << Join(untrusted.screen);
  EXPECT_TRUE(untrusted.ScreenHas("SSL certificate problem")) << Join(untrusted.screen);
  EXPECT_TRUE(untrusted.Recorded().empty());

  TempDir ca;
  WriteFile(ca / "portal.pem", tls.CertPem());
  RunTuning tuning;
  tuning.upload.connect_timeout_s = 2;
  tuning.upload.stall_timeout_s = 1;
  tuning.upload.ca_file = ca / "portal.pem";
  h.tuning() = tuning;
  RunOutcome trusted = h.Step();
  EXPECT_EQ(tls.uploads(), 2);
  ExpectCleanRun(trusted, {f.sent_a, f.sent_b});

  // Trusted, but reached by another name: not this address's certificate.
  std::string by_name = tls.BaseUrl();
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  BaseUrl = by_name;
  WriteFile(f.nfe + "/c.xml", SampleXml(3));
  RunOutcome other_name = h.Step();
  EXPECT_EQ(tls.uploads(), 2);
  EXPECT_TRUE(other_name.ScreenHas("o certificado do portal não é deste endereço - ")) << Join(other_name.screen);
  EXPECT_EQ(other_name.Recorded(), (std::set<RouteHash>{f.sent_a, f.sent_b}));
#endif
}

// What a raw portal received, as the ledger reads it.
ReceivedRequest Received(const RawRequest& r) {
  ReceivedRequest out;
  out.method = "POST";
  out.path = r.Path();
  out.headers.emplace("Content-Type", r.Header("content-type"));
  out.body = r.body;
  return out;
}

// Folder NFe with `count` documents, as the settings of a fresh harness.
std::set<RouteHash> ManyDocuments(FaultHarness& h, int count, const char* uploads) {
  const std::string nfe = h.NewFolder("XML/NFe");
  h.SetFolder("nfenfce_upload_xml_1", nfe);
  SettingsFile(h.home().IniPath()).WriteString("WEBSERVICE", "Uploads", uploads);
  std::set<RouteHash> all;
  for (int i = 0; i < count; ++i) {
    WriteFile(nfe + "/" + std::to_string(i) + ".xml", SampleXml(i));
    all.emplace(kNfeRoute, Sha1Hex(SampleXml(i)));
  }
  return all;
}

// A portal, or a proxy before it, that answers a POST twice on the same
// kept-alive connection: "dup" at once, an acceptance 50 ms later. The late
// answer is never the next document's: a connection is not used again after
// a refusal, so every document is refused, none recorded.
TEST(PortalFaults, LateSecondAnswerIsNoDocumentsAnswer) {
  struct Case {
    const char* name;
    const char* uploads;
  };
  const Case cases[] = {{"four_uploads_in_flight", "4"}, {"one_at_a_time", "1"}};
  constexpr int kDocuments = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    const std::set<RouteHash> all = ManyDocuments(h, kDocuments, c.uploads);
    RawServer twice(
        [](SocketFd fd, const std::atomic<bool>& stopping) {
          RawRequest r;
          while (!stopping && r.ReadHead(fd) && r.ReadBody(fd)) {
            const std::string refused = JsonAnswer(200, R"({"msg":"dup"})"), late = JsonAnswer(200, kAccepted);
            if (Send(fd, refused.data(), refused.size()) <= 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (Send(fd, late.data(), late.size()) <= 0) return;
          }
        },
        /*concurrent=*/true);
    const std::string good = BaseUrl;
    BaseUrl = twice.BaseUrl();

    RunOutcome faulty = h.Step();
    EXPECT_TRUE(faulty.Recorded().empty());
    EXPECT_EQ(faulty.LogCount("ENVIADO."), 0u);
    EXPECT_EQ(faulty.LogCount("RECUSADO: HTTP 200 - dup"), size_t{kDocuments}) << Join(faulty.log);
    EXPECT_EQ(h.LastSummary().refused, size_t{kDocuments});
    EXPECT_EQ(twice.connections(), kDocuments);  // one per refusal

    BaseUrl = good;
    RunOutcome clean = h.Step();
    EXPECT_EQ(clean.uploads.size(), size_t{kDocuments});
    ExpectCleanRun(clean, all);
  }
}

// An answer that comes while the document is still being sent is not its
// answer: a portal accepts the first document, then, in the middle of the
// next upload on the same connection, sends a stale acceptance, and turns
// that document down once it has it all.
TEST(PortalFaults, AnswerBeforeTheDocumentWasSentIsNotItsAnswer) {
  FaultHarness h;
  SettingsFile(h.home().IniPath()).WriteString("WEBSERVICE", "Uploads", "1");
  SettingsFile(h.home().IniPath()).WriteString("config", "MaxDocumentMiB", "64");  // the document below is 24 MiB
  // The rest of the document still goes out after the stale answer; under
  // Wine that takes longer than the fault cases' usual second.
  h.tuning().upload.stall_timeout_s = 30;
  TwoFolders f(h);
  // Larger than what the sockets' buffers hold, so that it is still going
  // out when the stale answer comes.
  const std::string big = SampleXml(2) + "<!--" + std::string(24 << 20, 'x') + "-->\n";
  WriteFile(f.cte + "/b.xml", big);
  const RouteHash sent_big{kCteRoute, Sha1Hex(big)};
  RawServer stale([&h](SocketFd fd, const std::atomic<bool>& stopping) {
    RawRequest r;
    for (int n = 0; !stopping && r.ReadHead(fd); ++n) {
      if (n == 0) {
        if (!r.ReadBody(fd)) return;
        h.NoteAccepted(Received(r));
        const std::string accepted = JsonAnswer(200, kAccepted);
        if (Send(fd, accepted.data(), accepted.size()) <= 0) return;
        continue;
      }
      const std::string early = JsonAnswer(200, kAccepted), refused = JsonAnswer(200, R"({"msg":"dup"})");
      if (!r.ReadBody(fd, 64 << 10) || Send(fd, early.data(), early.size()) <= 0) return;
      if (!r.ReadBody(fd) || Send(fd, refused.data(), refused.size()) <= 0) return;
    }
  });
  const std::string good = BaseUrl;
  BaseUrl = stale.BaseUrl();

  RunOutcome faulty = h.Step();
  EXPECT_EQ(faulty.Recorded(), (std::set<RouteHash>{f.sent_a}));
  EXPECT_EQ(stale.connections(), 1);  // the second upload went on the first's connection
  EXPECT_TRUE(faulty.ScreenHas("o portal respondeu antes de receber o documento inteiro")) << Join(faulty.screen);
  EXPECT_TRUE(faulty.had_errors);

  BaseUrl = good;
  RunOutcome clean = h.Step();
  EXPECT_THAT(clean.Sent(), UnorderedElementsAre(sent_big));
  ExpectCleanRun(clean, {f.sent_a, sent_big});
}

// A portal that fails every document alike (it closes each connection, or
// never answers) is down, not the documents: the folder ends as for a portal
// out of reach, no document is left waiting, and at the first run the portal
// answers again every document goes.
TEST(PortalFaults, EveryDocumentFailingAlikeIsThePortalDown) {
  struct Case {
    const char* name;
    bool drop;  // else: no answer within the time limit
    const char* uploads;
    const char* error;
  };
  const Case cases[] = {
      {"closed_four_in_flight", true, "4", "Server returned nothing"},
      {"closed_one_at_a_time", true, "1", "Server returned nothing"},
      {"silent_four_in_flight", false, "4", "Timeout was reached"},
  };
  constexpr int kDocuments = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    std::set<RouteHash> all = ManyDocuments(h, kDocuments, c.uploads);
    const std::string cte = h.NewFolder("XML/CTe");
    h.SetFolder("cte_upload_xml", cte);
    WriteFile(cte + "/b.xml", SampleXml(100));
    all.emplace(kCteRoute, Sha1Hex(SampleXml(100)));
    h.Script([&](const ReceivedRequest&) {
      PortalReply reply;
      reply.drop = c.drop;
      // Past the time limit of 1 s, not so long that the portal's threads
      // are still asleep when it answers again.
      if (!c.drop) reply.delay_ms = 1500;
      return reply;
    });
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE("outage run " + std::to_string(run));
      RunOutcome down = h.Step();
      EXPECT_TRUE(down.Recorded().empty());
      EXPECT_TRUE(down.had_errors);
      const RunSummary& summary = h.LastSummary();
      EXPECT_EQ(summary.failed_folders, 2u) << summary.Text();
      EXPECT_EQ(summary.waiting_retry, 0u) << summary.Text();
      EXPECT_FALSE(summary.Clean());
      EXPECT_TRUE(down.ScreenHas(c.error)) << Join(down.screen);
      EXPECT_TRUE(down.ScreenHas("documentos seguidos: falha do portal")) << Join(down.screen);
    }
    if (!c.drop) std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    h.Script(nullptr);
    RunOutcome back = h.Step();
    EXPECT_EQ(back.uploads.size(), all.size());
    ExpectCleanRun(back, all);
    EXPECT_EQ(h.LastSummary().Text(),
              "Enviados: " + std::to_string(all.size()) + " · Recusados: 0 · XML inválido: 0 · Já enviados: 0 · Pastas com erro: 0");
  }
}

}  // namespace
}  // namespace sz::test
