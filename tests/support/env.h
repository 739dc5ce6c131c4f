// Test helpers for the process's environment: a variable set for one scope, a
// temp folder standing in for $XDG_CONFIG_HOME (where the autostart entry
// goes), and a file size limit that makes writes fail as on a full disk.
#pragma once

#include <stdlib.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace sz::test {

// Sets (or, with nullopt, unsets) a variable and restores the old state.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    Set(name, value);
  }
  ~ScopedEnv() { Set(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Set(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    ::_putenv_s(name, value ? value->c_str() : "");  // "" removes it
#else
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
#endif
  }

  const char* name_;
  std::optional<std::string> old_;
};

class XdgConfigHome {
 public:
  XdgConfigHome() : env_("XDG_CONFIG_HOME", dir_.path()) {}
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

#ifndef _WIN32
// While it lives, no file can grow beyond `bytes`: a longer write fails with
// EFBIG (root included), the way a full disk makes it fail.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};
#endif

}  // namespace sz::test
