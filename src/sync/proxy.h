// Which proxy, if any, an upload goes through, and how a proxy's failure is
// said.
//
// WEBSERVICE/Proxy decides first: empty, the system's proxy
// (platform/proxy.h); "DIRETO" (any case), no proxy at all; anything else,
// the proxy it names ("http://host:port", "host:port", "socks5://...", with
// or without "user:password@"). The system's proxy is used unless the host
// is in its bypass list. Nothing is left to libcurl's own reading of the
// environment: the choice made here is the only one.
#pragma once

#include <string>
#include <string_view>

#include "platform/proxy.h"
#include "sync/secrets.h"

namespace sz {

inline constexpr std::string_view kDirectProxySetting = "DIRETO";

struct ProxyChoice {
  std::string url;     // as libcurl takes it; empty: connect directly
  std::string shown;   // scheme, host and port only, for messages
  std::string source;  // "WEBSERVICE/Proxy", "https_proxy", ... for the LOG
  // Authenticate with the user's own Windows credentials (Negotiate or
  // NTLM): a proxy from the Windows settings that names no user.
  bool user_credentials = false;
  // Why the setting cannot be used ("" when it can).
  std::string problem;
};

// The proxy for `url` given the setting and the system's proxy. Credentials
// written in a proxy go into `secrets`, never into `shown`.
ProxyChoice ChooseProxy(std::string_view setting, const std::string& url, const platform::SystemProxy& system,
                        Secrets& secrets);
// The same, asking the system only when the setting leaves it the choice.
ProxyChoice ProxyFor(std::string_view setting, const std::string& url, Secrets& secrets);

// The entry of a Windows-style proxy list that serves `scheme` ("http",
// "https"): the one written "scheme=host:port", else the first without a
// scheme name; a list of per-scheme entries only serving other schemes
// gives "" (direct), unless it has a "socks=" entry.
std::string ProxyForScheme(std::string_view list, std::string_view scheme);

// Whether `host` (lower case, without brackets) is in `bypass`.
bool Bypassed(std::string_view host, std::string_view bypass, platform::BypassStyle style);

// What a failed exchange (`code`: a CURLcode; CURLE_OK when an answer came)
// owes to the proxy, said for the user ("" when the proxy is not at fault):
// the proxy could not be reached or did not answer, refused the tunnel to
// the portal, or asked for authentication (HTTP 407). `handle` is the CURL
// handle of the exchange.
std::string ProxyFailure(void* handle, int code, const ProxyChoice& proxy);

// The schemes libcurl can answer a proxy with using the logged-on user's own
// Windows credentials (SSPI): "Negotiate, NTLM" in the Windows build; ""
// where it has no SSPI (then such a proxy's 407 is said as a failure).
std::string UserCredentialSchemes();

// Sets the handle's proxy options for one request.
void ApplyProxy(void* handle, const ProxyChoice& proxy);

}  // namespace sz
