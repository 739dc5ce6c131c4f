// Which proxy an upload goes through: the setting over the system's proxy,
// the entry of a Windows proxy list that serves the scheme, and the bypass
// lists in the Windows and no_proxy forms.
#include "sync/proxy.h"

#include <gtest/gtest.h>

namespace sz {
namespace {

using platform::BypassStyle;
using platform::SystemProxy;

TEST(Proxy, WindowsListEntryForTheScheme) {
  struct Case {
    const char* list;
    const char* scheme;
    const char* expected;
  } cases[] = {
      {"proxy:3128", "https", "proxy:3128"},
      {"proxy:3128", "http", "proxy:3128"},
      {"a:1;b:2", "https", "a:1"},
      {" a:1 ; b:2 ", "http", "a:1"},
      {"http=a:1;https=b:2", "https", "b:2"},
      {"http=a:1;https=b:2", "http", "a:1"},
      {"HTTPS=b:2", "https", "b:2"},
      {"ftp=f:21;http=a:1", "https", ""},  // per scheme, none for https: direct
      {"ftp=f:21;socks=s:1080", "https", "socks4://s:1080"},
      {"https=b:2;socks=s:1080", "https", "b:2"},
      {"https=;http=a:1", "https", ""},
      {"http://a:1", "https", "http://a:1"},
      {"https=http://b:2", "https", "http://b:2"},
      {"", "https", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyForScheme(c.list, c.scheme), c.expected) << c.list << " / " << c.scheme;
  }
}

// The two styles differ. In Windows style, "*.example.com" misses example.com itself, and <local>
// covers only dotless names, not 127.0.0.1. In no_proxy style, a plain name covers its subdomains
// but only at a dot, so badexample.com is not covered. A /33 prefix matches nothing, and localhost
// is never resolved to 127.0.0.1.
TEST(Proxy, BypassLists) {
  struct Case {
    const char* host;
    const char* list;
    BypassStyle style;
    bool bypassed;
  } cases[] = {
      // Windows: ';'-separated, wildcards, <local> for names without a dot.
      {"intranet", "<local>", BypassStyle::kWindows, true},
      {"portal.example.com", "<local>", BypassStyle::kWindows, false},
      {"127.0.0.1", "<local>", BypassStyle::kWindows, false},
      {"portal.example.com", "*.example.com", BypassStyle::kWindows, true},
      {"example.com", "*.example.com", BypassStyle::kWindows, false},
      {"portal.example.com", "example.com", BypassStyle::kWindows, false},
      {"portal.example.com", "PORTAL.example.com", BypassStyle::kWindows, true},
      {"10.1.2.3", "192.168.*; 10.*", BypassStyle::kWindows, true},
      {"110.1.2.3", "10.*", BypassStyle::kWindows, false},
      {"127.0.0.1", "localhost;127.0.0.1", BypassStyle::kWindows, true},
      {"portal.example.com", "http://portal.example.com", BypassStyle::kWindows, true},
      {"portal.example.com", "", BypassStyle::kWindows, false},
      // no_proxy: ','-separated names covering their subdomains, '*', CIDR.
      {"portal.example.com", "example.com", BypassStyle::kNoProxy, true},
      {"portal.example.com", ".example.com", BypassStyle::kNoProxy, true},
      {"portal.example.com", "*.example.com", BypassStyle::kNoProxy, true},
      {"example.com", ".example.com", BypassStyle::kNoProxy, true},
      {"badexample.com", "example.com", BypassStyle::kNoProxy, false},
      {"portal.example.com", "other.com, EXAMPLE.COM", BypassStyle::kNoProxy, true},
      {"anything", "*", BypassStyle::kNoProxy, true},
      {"10.1.2.3", "10.0.0.0/8", BypassStyle::kNoProxy, true},
      {"11.1.2.3", "10.0.0.0/8", BypassStyle::kNoProxy, false},
      {"10.1.2.3", "10.1.2.3/32", BypassStyle::kNoProxy, true},
      {"10.1.2.3", "0.0.0.0/0", BypassStyle::kNoProxy, true},
      {"10.1.2.3", "10.0.0.0/33", BypassStyle::kNoProxy, false},
      {"::1", "[::1]", BypassStyle::kNoProxy, true},
      {"127.0.0.1", "localhost", BypassStyle::kNoProxy, false},
      {"portal.example.com", "", BypassStyle::kNoProxy, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bypassed(c.host, c.list, c.style), c.bypassed)
        << c.host << " in \"" << c.list << "\" (" << (c.style == BypassStyle::kWindows ? "Windows" : "no_proxy") << ")";
  }
}

// ChooseProxy prefers the setting over the system proxy. "Direto" in any case, with blanks around
// it, means direct. An empty setting falls back to the system list, whose entry is picked by the
// URL's scheme and skipped for bypassed hosts. `url` gains a trailing "/", and `shown` drops any
// credentials.
TEST(Proxy, SettingOverSystem) {
  // The last field is carried into user_credentials only when a system entry is actually used, as
  // the cases show. A setting, a bypass or a direct choice gives false.
  const SystemProxy windows{"http=w:8080;https=ws:8443", "*.local;<local>", BypassStyle::kWindows,
                            "configurações de Internet do Windows", true};
  const SystemProxy env{"http://e:3128", "example.com", BypassStyle::kNoProxy, "https_proxy", false};
  // One scenario: the setting, an optional system proxy, the target URL and the expected choice.
  // `problem` holds the expected start of the error text.
  struct Case {
    const char* name;
    const char* setting;
    const SystemProxy* system;
    const char* url;
    const char* proxy;  // ProxyChoice::url
    const char* shown;
    bool user_credentials;
    const char* problem;  // start of it
  } cases[] = {
      {"system, https entry", "", &windows, "https://portal.example.com/api", "http://ws:8443/", "http://ws:8443", true, ""},
      {"system, http entry", "", &windows, "http://portal.example.com/api", "http://w:8080/", "http://w:8080", true, ""},
      {"system, bypassed", "", &windows, "https://portal.local/api", "", "", false, ""},
      {"system, <local>", "", &windows, "https://portal/api", "", "", false, ""},
      {"environment", "", &env, "https://portal.com.br/api", "http://e:3128/", "http://e:3128", false, ""},
      {"environment, bypassed", "", &env, "https://www.example.com/api", "", "", false, ""},
      {"no system proxy", "", nullptr, "https://portal.com.br/api", "", "", false, ""},
      {"DIRETO", "DIRETO", &windows, "https://portal.com.br/api", "", "", false, ""},
      {"Direto", "  Direto ", &env, "https://portal.com.br/api", "", "", false, ""},
      {"setting", "proxy.lan:3128", &windows, "https://portal.local/api", "http://proxy.lan:3128/",
       "http://proxy.lan:3128", false, ""},
      {"setting, socks", "socks5h://s:1080", &env, "https://portal.com.br/api", "socks5h://s:1080/",
       "socks5h://s:1080", false, ""},
      {"setting, credentials", "http://ana:s3nha-forte@p:3128", &env, "https://portal.com.br/api",
       "http://ana:s3nha-forte@p:3128/", "http://p:3128", false, ""},
      {"setting, bad scheme", "ftp://p:21", &env, "https://portal.com.br/api", "", "",
       false, "proxy inválido em WEBSERVICE/Proxy: \"ftp://p:21\""},
      {"setting, unparsable", "http://ana:s3nha-forte@p:porta", &env, "https://portal.com.br/api", "", "",
       false, "proxy inválido em WEBSERVICE/Proxy: \"http://***@p:porta\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Secrets secrets;
    // nullptr stands for no system proxy and becomes a default SystemProxy, which must be read as
    // none.
    const ProxyChoice p = ChooseProxy(c.setting, c.url, c.system ? *c.system : SystemProxy{}, secrets);
    EXPECT_EQ(p.url, c.proxy);
    EXPECT_EQ(p.shown, c.shown);
    EXPECT_EQ(p.user_credentials, c.user_credentials);
    // Only the start of the message is fixed; the rest may vary.
    EXPECT_EQ(p.problem.substr(0, std::string(c.problem).size()), c.problem) << p.problem;
    // The password from the setting must never appear in the problem text. The unparsable case
    // shows user and password together as "***".
    EXPECT_EQ(p.problem.find("s3nha-forte"), std::string::npos);
    // ChooseProxy registers the setting's password with secrets, so Scrub masks it afterwards.
    // Where the setting has no password, the text passes through unchanged.
    EXPECT_EQ(secrets.Scrub("s3nha-forte"), std::string(c.setting).find("s3nha-forte") == std::string::npos ? "s3nha-forte" : "***");
  }
}

// The Windows build answers a proxy with the user's own credentials through
// SSPI, by Kerberos (Negotiate) or NTLM; the Linux build has no SSPI.
TEST(Proxy, UserCredentialSchemes) {
#ifdef _WIN32
  // The schemes the Windows build uses to answer a proxy with the user's own logon.
  EXPECT_EQ(UserCredentialSchemes(), "Negotiate, NTLM");
#else
  // Without SSPI there is no scheme to list, so the list is empty.
  EXPECT_EQ(UserCredentialSchemes(), "");
#endif
}

}  // namespace
}  // namespace sz
