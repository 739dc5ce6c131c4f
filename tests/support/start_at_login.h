// Whether the program's start-at-login entry exists, on the system the tests
// run on: a file on Linux (the XDG entry) and for the Startup folder's
// shortcut on Windows; the Run value under HKEY_CURRENT_USER otherwise.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <string>

#include "config/autostart.h"
#include "support/temp_dir.h"

namespace sz::test {

#ifdef _WIN32
// The data of HKEY_CURRENT_USER's Run value that AutostartEntryPath names,
// or "" (with `exists` false) when there is none.
inline std::string RunValueData(bool* exists = nullptr) {
  const std::string path = AutostartEntryPath();
  const std::string hkcu = "HKEY_CURRENT_USER\\";
  if (exists) *exists = false;
  if (path.rfind(hkcu, 0) != 0) return "";
  const std::string rest = path.substr(hkcu.size());
  const size_t slash = rest.rfind('\\');
  const std::string key = rest.substr(0, slash), value = rest.substr(slash + 1);
  char data[2048] = {};
  DWORD size = sizeof data;
  if (RegGetValueA(HKEY_CURRENT_USER, key.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr, data, &size) !=
      ERROR_SUCCESS) {
    return "";
  }
  if (exists) *exists = true;
  return data;
}
#endif

inline bool StartAtLoginEntryExists() {
#ifdef _WIN32
  if (AutostartEntryPath().rfind("HKEY_CURRENT_USER\\", 0) == 0) {
    bool exists = false;
    RunValueData(&exists);
    return exists;
  }
#endif
  return Exists(AutostartEntryPath());
}

}  // namespace sz::test
