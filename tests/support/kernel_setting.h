// A machine-wide kernel setting (a file under /proc/sys) changed for one
// scope and put back on every way out of it, also when the test fails. Such
// settings touch every program of the machine: hold one only for a moment.
#pragma once

#include <fstream>
#include <string>

namespace sz::test {

class ScopedKernelSetting {
 public:
  // Writes `value`; ok() is false (and nothing changed) when the setting
  // cannot be read or written here (not Linux, not root, a container).
  ScopedKernelSetting(std::string path, const std::string& value) : path_(std::move(path)) {
    std::ifstream in(path_);
    std::string old;
    if (!(in >> old)) return;
    if (!Write(value)) return;
    old_ = std::move(old);
    ok_ = true;
  }
  ~ScopedKernelSetting() { Restore(); }
  ScopedKernelSetting(const ScopedKernelSetting&) = delete;
  ScopedKernelSetting& operator=(const ScopedKernelSetting&) = delete;

  bool ok() const { return ok_; }
  // Puts the old value back now (idempotent).
  void Restore() {
    if (ok_) Write(old_);
    ok_ = false;
  }

 private:
  bool Write(const std::string& value) {
    std::ofstream out(path_);
    out << value << '\n';
    out.flush();
    return static_cast<bool>(out);
  }
  std::string path_;
  std::string old_;
  bool ok_ = false;
};

}  // namespace sz::test
