// The system's proxy on POSIX systems: the proxy environment variables.
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/proxy.h"

namespace sz::platform {
namespace {

// The first of `names` set to a non-empty value, with its name.
bool FirstSet(std::initializer_list<const char*> names, std::string& value, std::string& name) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) {
      value = v;
      name = n;
      return true;
    }
  }
  return false;
}

}  // namespace

SystemProxy SystemProxyFor(const std::string& url) {
  SystemProxy out;
  out.style = BypassStyle::kNoProxy;
  const bool https = url.size() >= 8 && (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0);
  const bool found = https ? FirstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, out.proxies, out.source)
                           : FirstSet({"http_proxy", "all_proxy", "ALL_PROXY"}, out.proxies, out.source);
  if (!found) return out;
  std::string ignored;
  FirstSet({"no_proxy", "NO_PROXY"}, out.bypass, ignored);
  return out;
}

}  // namespace sz::platform
