// The proxy the system's own settings give for a URL, as the user set it
// for every program: on Windows the Internet settings as WinHTTP reads them
// (a proxy typed in, or automatic configuration: a script's address or
// automatic detection), elsewhere the proxy environment variables.
//
// What comes back is the system's own wording; sync/proxy.h reads it (which
// entry fits the URL's scheme, whether the host is in the bypass list).
#pragma once

#include <string>

namespace sz::platform {

enum class BypassStyle {
  kWindows,  // "*.local;10.*;<local>": ';'-separated, '*' wildcards, <local>
  kNoProxy,  // no_proxy: ','-separated names, each also covering its subdomains
};

struct SystemProxy {
  // The proxies to use, as the system wrote them. Windows: "host:port", a
  // list "a:3128;b:8080" (the first is used), or per scheme
  // "http=a:3128;https=b:8080". Elsewhere: the environment variable's value,
  // a URL or "host:port". Empty: connect directly.
  std::string proxies;
  // The hosts reached directly, in `style`.
  std::string bypass;
  BypassStyle style = BypassStyle::kNoProxy;
  // Where the choice came from, for the LOG ("https_proxy", "configurações
  // de Internet do Windows"...); empty when the system names no proxy.
  std::string source;
  // Windows: the proxy came from the user's own settings, so it may ask for
  // the user's Windows credentials (Negotiate or NTLM).
  bool user_credentials = false;
};

// The system's proxy for `url` (an http:// or https:// URL). Windows: when
// automatic configuration is on, the script (the given address, or the one
// automatic detection finds) decides for this URL; when it cannot be had or
// run, the proxy typed in the settings is used, as Windows programs do.
// Elsewhere: https_proxy (then HTTPS_PROXY) for https URLs, http_proxy for
// http ones (never HTTP_PROXY, which a CGI environment fills from a request
// header), then all_proxy and ALL_PROXY; no_proxy (then NO_PROXY) is the
// bypass list. Never fails: a system that names no proxy means direct.
SystemProxy SystemProxyFor(const std::string& url);

}  // namespace sz::platform
