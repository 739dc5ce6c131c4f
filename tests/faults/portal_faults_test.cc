// Portal faults: each is injected into a whole run, then a clean run follows.
// Whatever the portal does, a document is recorded only after an answer that
// accepts it, and every document not recorded is offered again.
#include <algorithm>
#include <chrono>
#include <regex>
#include <cstring>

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
    }

    h.Script(nullptr);
    RunOutcome clean = h.Step();
    EXPECT_THAT(clean.Sent(), UnorderedElementsAre(f.sent_a));  // offered again, the other not again
    ExpectCleanRun(clean, {f.sent_a, f.sent_b});
  }
}

// Only an answer to the POST that carried the document can accept it, and
// the key and the document go nowhere but the portal's own host: a redirect
// that would turn the POST into a GET, or lead to another host, is a refusal
// reported with its target (never with credentials it carries); a 307/308 on
// the same host, from http to https too, repeats the same POST.
TEST(PortalFaults, RedirectsStayOnThePortalsHost) {
  enum Target { kOtherHost, kSamePortOtherPath, kSameHostOtherPort, kSameHostHttps };
  struct Case {
    const char* name;
    int status;
    Target target;
    const char* refusal;  // the reason logged, or nullptr: delivered through the redirect
  };
  const Case cases[] = {
      {"307_to_another_host", 307, kOtherHost, "outro servidor"},
      {"302_to_another_host", 302, kOtherHost, "o pedido viraria GET"},
      {"303_on_the_same_host", 303, kSamePortOtherPath, "o pedido viraria GET"},
      {"308_to_another_port_of_the_host", 308, kSameHostOtherPort, nullptr},
      {"307_from_http_to_https_on_the_host", 307, kSameHostHttps, nullptr},
  };
  std::string skipped;  // cases that need the HTTPS portal, where there is none
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.target == kSameHostHttps && kTlsPortalUnavailable) {
      skipped += std::string(skipped.empty() ? "" : ", ") + c.name;
      continue;
    }
    FaultHarness h;
    TwoFolders f(h);
    // Another machine that would accept anything, GET or POST.
    TestPortal other_host("127.0.0.2");
    TestPortal other_port;
    other_port.SetHandler([&](const ReceivedRequest& r) {
      h.NoteAccepted(r);
      return PortalReply{};
    });
#ifndef _WIN32
    TlsPortal tls(h);
    TempDir ca;
    WriteFile(ca / "portal.pem", tls.CertPem());
    h.tuning().upload.ca_file = ca / "portal.pem";
#endif

    const std::string route = std::string("/") + kNfeRoute;
    const std::string other = "127.0.0.2:" + std::to_string(other_host.Port());
    std::string location, shown;
    switch (c.target) {
      case kOtherHost:
        location = "http://intruso:Senha99@" + other + route;
        shown = "http://" + other + route;
        break;
      case kSamePortOtherPath:
        location = route + "/outra";
        shown = h.portal().BaseUrl() + kNfeRoute + "/outra";
        break;
      case kSameHostOtherPort:
        location = other_port.BaseUrl() + kNfeRoute;
        break;
      case kSameHostHttps:
#ifndef _WIN32
        location = tls.BaseUrl() + kNfeRoute;
#endif
        break;
    }
    h.Script([&](const ReceivedRequest& r) {
      PortalReply reply;
      if (r.path == route) {
        reply.status = c.status;
        reply.headers.emplace("Location", location);
        reply.body = kAccepted;  // never an acceptance: the redirect is the answer
      }
      return reply;
    });

    RunOutcome faulty = h.Step();
    EXPECT_FALSE(faulty.had_errors) << Join(faulty.screen);
    EXPECT_TRUE(other_host.Requests().empty());
    for (const auto& line : faulty.log) EXPECT_EQ(line.find("Senha99"), std::string::npos) << line;
    if (c.refusal) {
      EXPECT_EQ(faulty.Recorded(), (std::set<RouteHash>{f.sent_b}));
      EXPECT_THAT(faulty.Sent(), UnorderedElementsAre(f.sent_a, f.sent_b));
      EXPECT_EQ(faulty.LogCount("ARQUIVO: " + f.nfe + "/a.xml RECUSADO: HTTP " + std::to_string(c.status) +
                                " - redirecionamento de " + h.portal().BaseUrl() + kNfeRoute + " para " + shown +
                                " recusado (" + c.refusal),
                1u)
          << Join(faulty.log);
      h.Script(nullptr);
      RunOutcome clean = h.Step();
      EXPECT_THAT(clean.Sent(), UnorderedElementsAre(f.sent_a));
      ExpectCleanRun(clean, {f.sent_a, f.sent_b});
    } else {
      ExpectCleanRun(faulty, {f.sent_a, f.sent_b});
      EXPECT_EQ(faulty.LogCount("RECUSADO"), 0u) << Join(faulty.log);
#ifdef _WIN32
      const size_t reached = other_port.Uploads().size();
#else
      const size_t reached = c.target == kSameHostHttps ? static_cast<size_t>(tls.uploads()) : other_port.Uploads().size();
#endif
      EXPECT_EQ(reached, 1u);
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
       "Couldn't connect to server"},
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
#endif
}

}  // namespace
}  // namespace sz::test
