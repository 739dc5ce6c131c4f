// The register password and credentials in the portal URL never reach a log
// line or the screen, whatever fails.
#include <cstdio>

#include "config/settings.h"
#include "config/settings_file.h"
#include "faults/fault_cases.h"

namespace sz::test {
namespace {

constexpr char kPassword[] = "Reg1str0#Senha";
constexpr char kUser[] = "zelcoraUser";
constexpr char kUrlPassword[] = "P0rtal%40Segredo";  // "P0rtal@Segredo" once decoded

void ExpectNoSecret(const RunOutcome& run, const std::string& where) {
  for (const char* secret : {kPassword, kUser, kUrlPassword, "P0rtal@Segredo", "P0rtal", "gredo9", "KestrelMX"}) {
    for (const auto& line : run.log) EXPECT_EQ(line.find(secret), std::string::npos) << where << ": " << line;
    for (const auto& line : run.screen) EXPECT_EQ(line.find(secret), std::string::npos) << where << ": " << line;
  }
}

std::string WithCredentials(const std::string& base_url) {
  return "http://" + std::string(kUser) + ":" + kUrlPassword + "@" + base_url.substr(std::string("http://").size());
}

TEST(Secrets, NeverInTheLogOrOnScreen) {
  struct Case {
    const char* name;
    std::function<void(FaultHarness&, std::string& url)> fault;  // may change the portal URL
    bool delivers;
    bool errors;  // the folders end in errors (a refusal without msg is only logged)
    // The portal URL as typed, instead of the test portal's with credentials.
    const char* raw_url = nullptr;
  };
  const Case cases[] = {
      {"register_not_a_database",
       [](FaultHarness& h, std::string&) { WriteFile(h.RegisterPath(), std::string(4096, 'x')); }, false, true},
      {"register_missing",
       [](FaultHarness& h, std::string&) { std::remove(h.RegisterPath().c_str()); }, false, true},
      {"portal_refuses_connections",
       [](FaultHarness&, std::string& url) {
         TestPortal gone;
         url = gone.BaseUrl();
       },
       false, true},
      {"portal_redirect_loop",
       [](FaultHarness& h, std::string&) {
         h.Script([](const ReceivedRequest& r) {
           PortalReply loop;
           loop.status = 307;
           loop.headers.emplace("Location", r.path);
           return loop;
         });
       },
       false, true},
      {"portal_answer_without_msg",  // logged as JSON by the upload
       [](FaultHarness& h, std::string&) {
         h.Script([](const ReceivedRequest&) {
           PortalReply r;
           r.body = R"({"erro":"falhou"})";
           return r;
         });
       },
       false, false},
      {"portal_echoes_the_key",  // logged with the key as ***
       [](FaultHarness& h, std::string&) {
         h.Script([](const ReceivedRequest&) {
           PortalReply r;
           r.body = R"({"erro":"falhou","chave":"KestrelMX"})";
           return r;
         });
       },
       false, false},
      // "#" ends the authority where a parser looks for the host: the URL is
      // unusable, and its error names it without the password.
      {"password_holding_a_hash", [](FaultHarness&, std::string&) {}, false, true,
       "http://zuser:Se#gredo9@127.0.0.1:9/"},
      {"accepted", [](FaultHarness&, std::string&) {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    SettingsFile(h.home().IniPath()).WriteString("BANCO", "PASSWORD", kPassword);
    SettingsFile(h.home().IniPath()).WriteString("BANCO", "USER", kUser);
    LoadDatabaseParams();
    ASSERT_EQ(DatabaseParams.Password, kPassword);
    TwoFolders f(h);
    std::string url = h.portal().BaseUrl();
    c.fault(h, url);
    BaseUrl = c.raw_url ? c.raw_url : WithCredentials(url);

    RunOutcome run = h.Step();
    EXPECT_EQ(run.had_errors, c.errors) << Join(run.screen);
    // Each folder says its error; a register that cannot be locked stops the
    // run once, before the folders.
    const size_t error_lines = !c.errors ? 0u : std::string(c.name) == "register_missing" ? 1u : 2u;
    EXPECT_EQ(run.ErrorLines(), error_lines) << Join(run.screen);
    if (c.delivers) {
      EXPECT_EQ(run.Recorded(), (std::set<RouteHash>{f.sent_a, f.sent_b}));
      // The credentials did reach the portal, where they belong.
      auto requests = h.portal().Requests();
      ASSERT_FALSE(requests.empty());
      EXPECT_EQ(requests[0].Header("Authorization").rfind("Basic ", 0), 0u);
    } else {
      EXPECT_TRUE(run.Recorded().empty());
      if (!c.errors) {
        EXPECT_EQ(run.LogCount(R"({"erro":"falhou")"), 2u) << Join(run.log);
        EXPECT_EQ(run.LogCount(R"("chave":"***")"), std::string(c.name) == "portal_echoes_the_key" ? 2u : 0u);
      }
      if (c.raw_url) {
        EXPECT_TRUE(run.ScreenHas("Ocorreu um erro: URL do portal inválida: \"http://127.0.0.1:9/" + std::string(kNfeRoute)))
            << Join(run.screen);
      }
    }
    ExpectNoSecret(run, c.name);
  }
}

}  // namespace
}  // namespace sz::test
