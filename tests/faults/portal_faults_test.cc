// Portal faults: each is injected into a whole run, then a clean run follows.
// Whatever the portal does, a document is recorded only after an answer that
// accepts it, and every document not recorded is offered again.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <cstring>

#include "faults/fault_cases.h"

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
  };
  PortalReply dropped;
  dropped.drop = true;
  PortalReply silent;
  silent.delay_ms = 30000;
  PortalReply loop = Reply(302, "", "text/plain");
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
      {"redirect_loop", loop, "Maximum (5) redirects followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    TwoFolders f(h);
    h.Script([&](const ReceivedRequest& r) {
      return r.path == std::string("/") + kNfeRoute ? c.reply : PortalReply{};
    });

    RunOutcome faulty = h.Step();
    // The NF-e document reached the portal once (the redirect loop's further
    // requests are GETs); the CT-e folder went on and was delivered.
    EXPECT_THAT(faulty.Sent(), UnorderedElementsAre(f.sent_a, f.sent_b));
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
    }

    h.Script(nullptr);
    RunOutcome clean = h.Step();
    EXPECT_THAT(clean.Sent(), UnorderedElementsAre(f.sent_a));  // offered again, the other not again
    ExpectCleanRun(clean, {f.sent_a, f.sent_b});
  }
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
       "Couldn't connect to server"},
      {"reset_mid_request",
       [](std::string& url) -> std::shared_ptr<void> {
         auto server = std::make_shared<RawServer>([](int fd, const std::atomic<bool>&) {
           RawServer::ReadRequest(fd, 1000);
           linger hard{1, 0};  // close with a reset
           ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         });
         url = server->BaseUrl();
         return server;
       },
       "Connection reset by peer|Broken pipe"},  // whichever write meets the reset
      {"slow_trickle",
       [](std::string& url) -> std::shared_ptr<void> {
         // A complete, accepting answer, padded and sent one byte every
         // 50 ms: it would take 100 s to arrive.
         auto server = std::make_shared<RawServer>([](int fd, const std::atomic<bool>& stopping) {
           RawServer::ReadRequest(fd, SIZE_MAX);
           std::string body = kAccepted + std::string(2000 - std::strlen(kAccepted), ' ');
           std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n";
           ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
           for (char c : body) {
             if (stopping || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
           }
         });
         url = server->BaseUrl();
         return server;
       },
       "a resposta do portal não terminou em 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    // A big document, so that a reset comes while it is still being sent.
    TwoFolders f(h, SampleXml(1) + "<!--" + std::string(4 << 20, 'x') + "-->\n");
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
    RunOutcome clean = h.Step();
    EXPECT_THAT(clean.Sent(), UnorderedElementsAre(f.sent_a, f.sent_b));
    ExpectCleanRun(clean, {f.sent_a, f.sent_b});
  }
}

// The untrusted portal receives nothing; the same portal, once its
// certificate is trusted, receives both documents.
TEST(PortalFaults, HttpsPortalOnlyWhenTrusted) {
  FaultHarness h;
  TwoFolders f(h);
  TlsPortal tls(h);
  BaseUrl = tls.BaseUrl();

  RunOutcome untrusted = h.Step();
  EXPECT_EQ(tls.uploads(), 0);
  EXPECT_EQ(untrusted.ErrorLines(), 2u);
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
}

}  // namespace
}  // namespace sz::test
