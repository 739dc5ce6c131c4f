// Test fixtures: a temp folder that cleans up, small file helpers, and a
// "program home" that makes the config layer believe the executable lives in
// a temp folder (settings file, LOG folder and caches go there).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sz::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();  // removes the whole tree
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// UTF-8 text <-> std::filesystem paths, the same on every system.
std::filesystem::path U8Path(const std::string& path);
std::string U8String(const std::filesystem::path& path);

// Creates parent folders as needed.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
void MakeDirs(const std::string& path);
bool Exists(const std::string& path);
std::vector<std::string> ListDir(const std::string& path);  // sorted names

// A fake program home: sets the executable path to <dir>/synczelcora, resets
// the log writer and folder resolver, and restores them on destruction.
class ProgramHome {
 public:
  ProgramHome();
  ~ProgramHome();
  const std::string& dir() const { return dir_.path(); }
  std::string IniPath() const;   // <dir>/synczelcora.ini
  std::string LogDir() const;    // <dir>/LOG
  // Lines of this start's log file (CR LF stripped); empty when none.
  std::vector<std::string> LogLines() const;

 private:
  TempDir dir_;
};

// A small valid NF-e-like XML document; `n` makes its content unique.
std::string SampleXml(int n);

}  // namespace sz::test
