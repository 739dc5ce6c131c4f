// Whole runs through a proxy: the uploads go through the proxy the settings
// or the environment name (the proxy's own log shows them), "DIRETO" and
// no_proxy go around it, and a proxy that cannot be reached or refuses is
// named as the proxy: the folder ends as with a portal out of reach,
// nothing is refused or recorded, and the documents go at the next run.
#include <gtest/gtest.h>

#include <optional>

#include "config/settings_file.h"
#include "fault_cases.h"
#include "fault_harness.h"
#include "support/env.h"
#include "support/test_proxy.h"

namespace sz::test {
namespace {

// Every proxy variable the system's proxy is read from, unset or set for
// one case.
class ProxyVariables {
 public:
  ProxyVariables(std::optional<std::string> http, std::optional<std::string> https,
                 std::optional<std::string> no_proxy, std::optional<std::string> upper_http = std::nullopt)
      : http_("http_proxy", http), https_("https_proxy", https), no_("no_proxy", no_proxy),
        upper_http_("HTTP_PROXY", upper_http), upper_https_("HTTPS_PROXY", std::nullopt),
        all_("all_proxy", std::nullopt), upper_all_("ALL_PROXY", std::nullopt), upper_no_("NO_PROXY", std::nullopt) {}

 private:
  ScopedEnv http_, https_, no_, upper_http_, upper_https_, all_, upper_all_, upper_no_;
};

void SetProxySetting(FaultHarness& h, const std::string& value) {
  SettingsFile(h.home().IniPath()).WriteString("WEBSERVICE", "Proxy", value);
}

// A port where nothing listens: a proxy that is down.
int DeadPort() {
  TestProxy gone;
  return gone.Port();
}

TEST(ProxyFaults, UploadsGoThroughTheProxyChosen) {
#ifdef _WIN32
  GTEST_SKIP() << "not run: the Windows program reads the Windows settings, not these variables (see "
                  "tests/scripts/windows_proxy_test.sh)";
#else
  enum Var { kNone, kProxy, kDead };
  struct Case {
    const char* name;
    Var http_proxy;
    const char* setting;  // "@" stands for the proxy's "host:port", "@url" for its URL
    std::optional<std::string> no_proxy;
    Var upper_http_proxy;
    bool through;
  } cases[] = {
      {"http_proxy", kProxy, "", std::nullopt, kNone, true},
      {"no_proxy names another host", kProxy, "", "localhost,.example.com,10.0.0.0/8", kNone, true},
      {"no_proxy names the portal", kProxy, "", "example.com, 127.0.0.1", kNone, false},
      {"no_proxy holds the portal's network", kProxy, "", "127.0.0.0/8", kNone, false},
      {"no_proxy *", kProxy, "", "*", kNone, false},
      {"HTTP_PROXY is never read", kNone, "", std::nullopt, kProxy, false},
      {"setting as a URL", kNone, "@url", std::nullopt, kNone, true},
      {"setting as host:port", kNone, "@", std::nullopt, kNone, true},
      {"setting over a dead http_proxy", kDead, "@url", std::nullopt, kNone, true},
      {"setting over no_proxy", kNone, "@url", "127.0.0.1", kNone, true},
      {"DIRETO over http_proxy", kProxy, "DIRETO", std::nullopt, kNone, false},
      {"direto, any case", kDead, " direto ", std::nullopt, kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    TwoFolders f(h);
    TestProxy proxy;
    const std::string dead = "http://127.0.0.1:" + std::to_string(DeadPort());
    auto var = [&](Var v) -> std::optional<std::string> {
      if (v == kNone) return std::nullopt;
      return v == kProxy ? proxy.Url() : dead;
    };
    ProxyVariables vars(var(c.http_proxy), std::nullopt, c.no_proxy, var(c.upper_http_proxy));
    const std::string setting = c.setting;
    SetProxySetting(h, setting == "@" ? proxy.Address() : setting == "@url" ? proxy.Url() : setting);

    RunOutcome run = h.Step();
    ExpectCleanRun(run, {f.sent_a, f.sent_b});
    EXPECT_EQ(run.uploads.size(), 2u);
    EXPECT_EQ(proxy.Count("POST"), c.through ? 2u : 0u) << ::testing::PrintToString(proxy.Log());
  }
#endif
}

// https goes through a CONNECT tunnel; the portal's certificate is checked
// through it as without a proxy.
TEST(ProxyFaults, HttpsGoesThroughATunnel) {
#ifdef _WIN32
  GTEST_SKIP() << "not run, " << kTlsPortalUnavailable;
#else
  for (const bool upper : {false, true}) {
    SCOPED_TRACE(upper ? "HTTPS_PROXY" : "https_proxy");
    FaultHarness h;
    TwoFolders f(h);
    TlsPortal tls(h);
    TestProxy proxy;
    TempDir ca;
    WriteFile(ca / "portal.pem", tls.CertPem());
    h.tuning().upload.ca_file = ca / "portal.pem";
    BaseUrl = tls.BaseUrl();
    ProxyVariables vars(std::nullopt, std::nullopt, std::nullopt);
    ScopedEnv https(upper ? "HTTPS_PROXY" : "https_proxy", proxy.Address());

    RunOutcome run = h.Step();
    ExpectCleanRun(run, {f.sent_a, f.sent_b});
    EXPECT_EQ(tls.uploads(), 2);
    EXPECT_GE(proxy.Count("CONNECT"), 1u) << ::testing::PrintToString(proxy.Log());
    EXPECT_EQ(proxy.Count("POST"), 0u);
  }
#endif
}

// Both folders ended by the proxy's failure, said in `named` on screen and
// in the LOG; nothing refused, failed alone, sent or recorded.
void ExpectProxyFailure(const RunOutcome& failed, const std::string& named) {
  EXPECT_TRUE(failed.had_errors);
  EXPECT_EQ(failed.ErrorLines(), 2u) << Join(failed.screen);
  EXPECT_TRUE(failed.ScreenHas(named)) << named << "\n" << Join(failed.screen);
  EXPECT_GE(failed.LogCount(named), 1u) << Join(failed.log);
  EXPECT_FALSE(failed.ScreenHas("segredo-do-proxy")) << Join(failed.screen);
  EXPECT_FALSE(failed.ScreenHas("ARQUIVO:")) << Join(failed.screen);
  EXPECT_EQ(failed.summary.refused, 0u);
  EXPECT_EQ(failed.summary.failed_documents, 0u);
  EXPECT_EQ(failed.summary.failed_folders, 2u);
  EXPECT_TRUE(failed.Recorded().empty());
  EXPECT_TRUE(failed.uploads.empty());
}

// A proxy that is down, asks for authentication or refuses the tunnel:
// named as the proxy on screen and in the LOG, each folder ended, nothing
// refused or recorded; the documents go once the proxy lets them.
TEST(ProxyFaults, AFailingProxyIsNamedAndHoldsNothingBack) {
  enum Kind { kDown, kAuth, kForbidden };
  struct Case {
    const char* name;
    Kind kind;
    bool https;
    const char* said;  // after "http://127.0.0.1:<port>"
  } cases[] = {
      {"down", kDown, false, " (fora do ar ou bloqueado) - "},
      {"down, https", kDown, true, " (fora do ar ou bloqueado) - "},
      {"407", kAuth, false, " recusou o envio (HTTP 407: o proxy exige autenticação que não foi aceita)"},
      {"407 to CONNECT", kAuth, true, " recusou o envio (HTTP 407: o proxy exige autenticação que não foi aceita)"},
      {"403 to CONNECT", kForbidden, true, " recusou a conexão com o portal (HTTP 403)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (c.https) continue;  // no HTTPS portal in this build
#else
    ProxyVariables vars(std::nullopt, std::nullopt, std::nullopt);
#endif
    FaultHarness h;
    TwoFolders f(h);
    TempDir ca;
#ifndef _WIN32
    std::optional<TlsPortal> tls;
    if (c.https) {
      tls.emplace(h);
      WriteFile(ca / "portal.pem", tls->CertPem());
      h.tuning().upload.ca_file = ca / "portal.pem";
      BaseUrl = tls->BaseUrl();
    }
#endif
    std::optional<TestProxy> proxy;
    std::string url = "http://127.0.0.1:" + std::to_string(DeadPort());
    if (c.kind != kDown) {
      proxy.emplace(c.kind == kAuth ? ProxyMode::kRequireAuth : ProxyMode::kRefuse);
      url = proxy->Url();
    }
    // A user and password in the setting are tried, and never shown.
    SetProxySetting(h, c.kind == kAuth ? "http://fulano:segredo-do-proxy@" + url.substr(7) : url);
    const std::string named = (c.kind == kDown ? "não foi possível conectar ao proxy " : "o proxy ") + url + c.said;

    ExpectProxyFailure(h.Step(), named);
#ifndef _WIN32
    if (tls) {
      EXPECT_EQ(tls->uploads(), 0);
    }
#endif
    if (proxy) {
      EXPECT_GE(proxy->Log().size(), 2u);  // it was asked, once per folder at least
    }

    SetProxySetting(h, "DIRETO");
    RunOutcome clean = h.Step();
    ExpectCleanRun(clean, {f.sent_a, f.sent_b});
  }
}

// A proxy setting that cannot be used stops every folder with its reason,
// and sends nothing directly instead.
TEST(ProxyFaults, AnUnusableSettingSendsNothing) {
#ifndef _WIN32
  ProxyVariables vars(std::nullopt, std::nullopt, std::nullopt);
#endif
  FaultHarness h;
  TwoFolders f(h);
  SetProxySetting(h, "ftp://fulano:segredo-do-proxy@127.0.0.1:21");
  RunOutcome failed = h.Step();
  EXPECT_EQ(failed.ErrorLines(), 2u) << Join(failed.screen);
  EXPECT_TRUE(failed.ScreenHas("proxy inválido em WEBSERVICE/Proxy: \"ftp://127.0.0.1:21\"")) << Join(failed.screen);
  EXPECT_FALSE(failed.ScreenHas("segredo-do-proxy")) << Join(failed.screen);
  EXPECT_TRUE(failed.uploads.empty());
  EXPECT_TRUE(failed.Recorded().empty());

  SetProxySetting(h, "");
  ExpectCleanRun(h.Step(), {f.sent_a, f.sent_b});
}

// A proxy that asks for a user and password (Basic) gets those of the
// setting, with each document sent once, over http and https alike.
TEST(ProxyFaults, CredentialsOfTheSettingAreGivenToTheProxy) {
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
#ifdef _WIN32
    if (https) continue;  // no HTTPS portal in this build
#else
    ProxyVariables vars(std::nullopt, std::nullopt, std::nullopt);
#endif
    FaultHarness h;
    TwoFolders f(h);
    TempDir ca;
#ifndef _WIN32
    std::optional<TlsPortal> tls;
    if (https) {
      tls.emplace(h);
      WriteFile(ca / "portal.pem", tls->CertPem());
      h.tuning().upload.ca_file = ca / "portal.pem";
      BaseUrl = tls->BaseUrl();
    }
#endif
    TestProxy proxy(ProxyMode::kRequireAuth, "fulano:segredo do proxy");
    SetProxySetting(h, "http://fulano:segredo%20do%20proxy@" + proxy.Address());
    RunOutcome run = h.Step();
    ExpectCleanRun(run, {f.sent_a, f.sent_b});
    if (!https) {
      EXPECT_EQ(run.uploads.size(), 2u);
    }
    EXPECT_EQ(proxy.Count(https ? "CONNECT" : "POST"), proxy.Log().size()) << ::testing::PrintToString(proxy.Log());
    EXPECT_GE(proxy.Log().size(), https ? 1u : 2u) << ::testing::PrintToString(proxy.Log());
  }
}

}  // namespace
}  // namespace sz::test
