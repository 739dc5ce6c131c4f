// The system's proxy on Windows: the user's Internet settings as WinHTTP
// reads them, and automatic configuration through WinHTTP's own script
// engine.
#include <windows.h>
#include <winhttp.h>

#include <string>

#include "platform/proxy.h"
#include "platform/win32/win_util.h"

namespace sz::platform {
namespace {

using win32::Narrow;
using win32::Widen;

// A string WinHTTP allocated for the caller.
std::string TakeGlobal(LPWSTR text) {
  if (!text) return {};
  std::string out = Narrow(text);
  GlobalFree(text);
  return out;
}

struct IeConfig {
  bool auto_detect = false;
  std::string auto_config_url, proxy, bypass;
};

bool ReadIeConfig(IeConfig& out) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return false;
  out.auto_detect = ie.fAutoDetect != FALSE;
  out.auto_config_url = TakeGlobal(ie.lpszAutoConfigUrl);
  out.proxy = TakeGlobal(ie.lpszProxy);
  out.bypass = TakeGlobal(ie.lpszProxyBypass);
  return true;
}

// What automatic configuration says for `url`; false when it cannot say
// (no script found, a script that cannot be fetched or fails).
bool AutoProxy(const std::string& url, const IeConfig& ie, SystemProxy& out) {
  HINTERNET session = WinHttpOpen(L"SyncZelcora", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return false;
  const std::wstring script = Widen(ie.auto_config_url);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (!script.empty()) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  // A script behind an authenticating server is fetched with the user's
  // own credentials.
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  const std::wstring target = Widen(url);
  const bool ok = !target.empty() && WinHttpGetProxyForUrl(session, target.c_str(), &options, &info);
  WinHttpCloseHandle(session);
  if (!ok) return false;
  const bool named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  std::string proxies = TakeGlobal(info.lpszProxy);
  std::string bypass = TakeGlobal(info.lpszProxyBypass);
  out.source = script.empty() ? "detecção automática de proxy do Windows"
                              : "script de configuração automática " + ie.auto_config_url;
  if (named) {
    out.proxies = std::move(proxies);
    out.bypass = std::move(bypass);
  }
  return true;
}

}  // namespace

SystemProxy SystemProxyFor(const std::string& url) {
  SystemProxy out;
  out.style = BypassStyle::kWindows;
  out.user_credentials = true;
  IeConfig ie;
  if (!ReadIeConfig(ie)) return out;
  if ((ie.auto_detect || !ie.auto_config_url.empty()) && AutoProxy(url, ie, out)) return out;
  if (ie.proxy.empty()) return out;
  out.proxies = ie.proxy;
  out.bypass = ie.bypass;
  out.source = "configurações de Internet do Windows";
  return out;
}

}  // namespace sz::platform
