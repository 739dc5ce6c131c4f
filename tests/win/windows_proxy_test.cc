// The Windows program's --once run through the proxy of the user's Internet
// settings, as Windows keeps them (the Connections blob WinHTTP reads, and
// ProxyEnable / ProxyServer / ProxyOverride beside it): the proxy's log
// shows the uploads; the bypass list and WEBSERVICE/Proxy=DIRETO go around
// it; a proxy that is down is named as such and nothing is recorded.
#include <windows.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/proxy.h"
#include "platform/win32/win_util.h"
#include "support/temp_dir.h"
#include "support/test_portal.h"
#include "support/test_proxy.h"

namespace sz::test {
namespace {

using platform::win32::Widen;

constexpr wchar_t kInternetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr wchar_t kConnections[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// One registry value, as it was before the test, put back afterwards.
class SavedValue {
 public:
  SavedValue(const wchar_t* key, const wchar_t* name) : key_(key), name_(name) {
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, &type_, nullptr, &size) == ERROR_SUCCESS) {
      data_.emplace(size, '\0');
      RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, &type_, data_->data(), &size);
      data_->resize(size);
    }
  }
  ~SavedValue() {
    if (data_) {
      RegSetKeyValueW(HKEY_CURRENT_USER, key_, name_, type_, data_->data(), static_cast<DWORD>(data_->size()));
    } else {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, key_, name_);
    }
  }

 private:
  const wchar_t* key_;
  const wchar_t* name_;
  DWORD type_ = 0;
  std::optional<std::string> data_;
};

void AppendCounted(std::string& blob, const std::string& text) {
  const auto n = static_cast<uint32_t>(text.size());
  blob.append(reinterpret_cast<const char*>(&n), 4);
  blob += text;
}

// The user's proxy in the Internet settings ("Use a proxy server": `proxy`,
// with `bypass` as its exceptions) while it lives.
class InternetSettingsProxy {
 public:
  // With `script`, automatic configuration by that script is on too.
  InternetSettingsProxy(const std::string& proxy, const std::string& bypass, const std::string& script = "") {
    // Version, change counter, flags (direct | proxy | script), then the
    // proxy, the exceptions and the automatic configuration script, each
    // with its length; then fields this test leaves empty.
    std::string blob;
    const uint32_t flags = 0x1u | 0x2u | (script.empty() ? 0u : 0x4u);
    for (uint32_t v : {0x46u, 1u, flags}) blob.append(reinterpret_cast<const char*>(&v), 4);
    AppendCounted(blob, proxy);
    AppendCounted(blob, bypass);
    AppendCounted(blob, script);
    blob.append(32, '\0');
    if (!script.empty()) {
      const std::wstring url = Widen(script);
      Set(kInternetSettings, L"AutoConfigURL", REG_SZ, url.c_str(), (url.size() + 1) * sizeof(wchar_t));
    }
    Set(kConnections, L"DefaultConnectionSettings", REG_BINARY, blob.data(), blob.size());
    const DWORD enable = 1;
    Set(kInternetSettings, L"ProxyEnable", REG_DWORD, &enable, sizeof enable);
    const std::wstring server = Widen(proxy), override_list = Widen(bypass);
    Set(kInternetSettings, L"ProxyServer", REG_SZ, server.c_str(), (server.size() + 1) * sizeof(wchar_t));
    Set(kInternetSettings, L"ProxyOverride", REG_SZ, override_list.c_str(),
        (override_list.size() + 1) * sizeof(wchar_t));
  }

 private:
  static void Set(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, size_t size) {
    EXPECT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, name, type, data, static_cast<DWORD>(size)), ERROR_SUCCESS);
  }

  SavedValue blob_{kConnections, L"DefaultConnectionSettings"};
  SavedValue enable_{kInternetSettings, L"ProxyEnable"};
  SavedValue server_{kInternetSettings, L"ProxyServer"};
  SavedValue override_{kInternetSettings, L"ProxyOverride"};
  SavedValue script_{kInternetSettings, L"AutoConfigURL"};
};

struct OnceRun {
  DWORD status = 0;
  std::string output;  // standard output and error
};

// synczelcora.com --once from its own folder (settings, register and LOG
// beside it), its output to a file.
OnceRun RunOnce(const TempDir& dir) {
  OnceRun run;
  const std::string program = dir / "synczelcora.com";
  EXPECT_TRUE(CopyFileW(Widen(std::string(SZ_TEST_BINARY_DIR) + "/synczelcora.com").c_str(), Widen(program).c_str(),
                        FALSE));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(Widen(dir / "out.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = out;
  std::wstring command = L"\"" + platform::win32::NativeSeparators(program) + L"\" --once";
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                     &process)) {
    if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
    GetExitCodeProcess(process.hProcess, &run.status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  } else {
    ADD_FAILURE() << "cannot start " << program << ", error " << GetLastError();
  }
  CloseHandle(out);
  run.output = ReadFile(dir / "out.txt");
  return run;
}

size_t RegisterRows(const std::string& db) {
  sqlite3* h = nullptr;
  size_t rows = 0;
  if (sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
    sqlite3_exec(
        h, "select count(*) from arquivos",
        [](void* n, int, char** v, char**) {
          *static_cast<size_t*>(n) = std::stoul(v[0]);
          return 0;
        },
        &rows, nullptr);
  }
  sqlite3_close(h);
  return rows;
}

// A program folder with two documents in one configured folder, the
// register and the settings (`proxy_setting` as WEBSERVICE/Proxy).
void MakeProgramFolder(const TempDir& dir, const std::string& portal_url, const std::string& proxy_setting) {
  std::filesystem::create_directories(U8Path(dir / "XML"));
  for (int i = 1; i <= 2; ++i) {
    WriteFile(dir / ("XML/nfe-" + std::to_string(i) + ".xml"),
              "<?xml version=\"1.0\"?><nfeProc><NFe><infNFe Id=\"NFe" + std::to_string(i) +
                  "\"/></NFe></nfeProc>\n");
  }
  WriteFile(dir / "synczelcora.ini", "[DATA]\r\nnfenfce_upload_xml_1=" + dir.path() + "/XML\r\n\r\n[WEBSERVICE]\r\nUrl=" +
                                         portal_url + "\r\nProxy=" + proxy_setting +
                                         "\r\n\r\n[config]\r\ninciarwindows=0\r\n\r\n[BANCO]\r\nDRIVERID=SQLite\r\n"
                                         "DATABASE=synczelcora.db\r\n");
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "synczelcora.db").c_str(), &h), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(h, "create table arquivos (path text, hash text)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
}

// What WinHTTP reads of the settings comes back in the system's own words.
TEST(WindowsProxy, SystemProxyIsTheInternetSettingsOne) {
  {
    InternetSettingsProxy settings("http=127.0.0.1:3128;https=127.0.0.1:8443", "*.local;<local>");
    const platform::SystemProxy p = platform::SystemProxyFor("https://portal.example.com/");
    EXPECT_EQ(p.proxies, "http=127.0.0.1:3128;https=127.0.0.1:8443");
    EXPECT_EQ(p.bypass, "*.local;<local>");
    EXPECT_EQ(p.style, platform::BypassStyle::kWindows);
    EXPECT_EQ(p.source, "configurações de Internet do Windows");
    EXPECT_TRUE(p.user_credentials);
  }
  // Once the settings are put back, no proxy named by this test remains.
  EXPECT_EQ(platform::SystemProxyFor("https://portal.example.com/").proxies.find("127.0.0.1:3128"), std::string::npos);
}

TEST(WindowsProxy, OnceRunGoesThroughTheInternetSettingsProxy) {
  struct Case {
    const char* name;
    const char* bypass;
    const char* setting;
    bool through;
  } cases[] = {
      {"the user's proxy", "", "", true},
      {"per-scheme entry", "", "", true},
      {"bypassed by the exceptions", "*.local;127.0.0.*", "", false},
      {"DIRETO over the user's proxy", "", "DIRETO", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPortal portal;
    TestProxy proxy;
    const std::string server =
        std::string(c.name) == "per-scheme entry" ? "ftp=127.0.0.1:1;http=" + proxy.Address() : proxy.Address();
    InternetSettingsProxy settings(server, c.bypass);
    TempDir dir;
    MakeProgramFolder(dir, portal.BaseUrl(), c.setting);

    const OnceRun run = RunOnce(dir);
    EXPECT_EQ(run.status, 0u) << run.output;
    EXPECT_EQ(portal.Uploads().size(), 2u) << run.output;
    EXPECT_EQ(RegisterRows(dir / "synczelcora.db"), 2u);
    EXPECT_EQ(proxy.Count("POST"), c.through ? 2u : 0u) << run.output;
  }
}

// Automatic configuration: the script the settings name decides (the proxy
// typed in beside it is down, so a run that ignored the script would fail).
TEST(WindowsProxy, OnceRunFollowsTheAutomaticConfigurationScript) {
  TestPortal portal;
  TestProxy proxy;
  TestPortal script_server;
  PortalReply script;
  script.body = "function FindProxyForURL(url, host) { return \"PROXY " + proxy.Address() + "\"; }";
  script.content_type = "application/x-ns-proxy-autoconfig";
  script_server.AlwaysReply(script);
  std::string dead;
  {
    TestProxy gone;
    dead = gone.Address();
  }
  InternetSettingsProxy settings(dead, "", script_server.BaseUrl() + "proxy.pac");
  TempDir dir;
  MakeProgramFolder(dir, portal.BaseUrl(), "");

  const OnceRun run = RunOnce(dir);
  EXPECT_EQ(run.status, 0u) << run.output;
  EXPECT_EQ(portal.Uploads().size(), 2u) << run.output;
  EXPECT_EQ(proxy.Count("POST"), 2u) << run.output;
  EXPECT_GE(script_server.Requests().size(), 1u);
}

TEST(WindowsProxy, AProxyThatIsDownIsNamedAndNothingIsRecorded) {
  TestPortal portal;
  std::string address;
  {
    TestProxy gone;
    address = gone.Address();
  }
  InternetSettingsProxy settings(address, "");
  TempDir dir;
  MakeProgramFolder(dir, portal.BaseUrl(), "");

  const OnceRun run = RunOnce(dir);
  EXPECT_NE(run.status, 0u);
  EXPECT_NE(run.output.find("não foi possível conectar ao proxy http://" + address + " (fora do ar ou bloqueado)"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Recusados: 0 "), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Recusado pelo portal"), std::string::npos) << run.output;
  EXPECT_TRUE(portal.Uploads().empty());
  EXPECT_EQ(RegisterRows(dir / "synczelcora.db"), 0u);
}

}  // namespace
}  // namespace sz::test
