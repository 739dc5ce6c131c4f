/*
 * These test file helpers keep paths as UTF-8 strings and convert them only at the std::filesystem
 * boundary. TempDir makes a uniquely named folder and removes the whole tree when destroyed.
 * ProgramHome owns one, sets the program's executable path inside it, and resets the log at both
 * ends of its life. WriteFile and ReadFile throw on failure, while Exists and ListDir report
 * failure as false or an empty list.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#ifdef _WIN32
#include <process.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/diretory.h"
#include "config/log.h"
#include "config/paths.h"

namespace fs = std::filesystem;

namespace sz::test {

// Paths in the tests are UTF-8, as in the program; std::filesystem would
// take a narrow string in the system's code page on Windows.
fs::path U8Path(const std::string& path) { return fs::path(std::u8string(path.begin(), path.end())); }

std::string U8String(const fs::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp: a new folder under a name nobody else has used.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    // The process id, a per-process counter and a random number make each name distinct.
    // create_directory returns false for a name that exists, and the loop tries again, giving up
    // after 102 attempts.
    fs::path p = fs::temp_directory_path() /
                 ("sztest-" + std::to_string(::_getpid()) + "-" + std::to_string(counter++) + "-" +
                  std::to_string(std::random_device{}()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = U8String(p);
      // Separators become '/' to match the "/"-joined paths the tests build.
      for (char& c : path_) {
        if (c == '\\') c = '/';
      }
      break;
    }
    if (attempt > 100) throw std::runtime_error("cannot create a temp folder");
  }
#else
  std::string tmpl = (fs::temp_directory_path() / "sztest-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder, accessible only to its owner.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back any permission a test took away so the tree can be removed.
  for (auto it = fs::recursive_directory_iterator(U8Path(path_), fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    // Symlinks are skipped so permissions of targets outside the tree stay as they are; the
    // iterator does not descend into linked folders either.
    if (it->is_directory(ec2) && !it->is_symlink(ec2)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
    }
  }
  // Errors land in ec, so a leftover tree never makes the destructor throw.
  fs::remove_all(U8Path(path_), ec);
}

void MakeDirs(const std::string& path) { fs::create_directories(U8Path(path)); }

void WriteFile(const std::string& path, const std::string& content) {
  fs::path p = U8Path(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  // The file is written in binary and truncated first, so content goes out byte for byte with no
  // newline conversion on Windows.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(U8Path(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling link still counts as existing.
  return fs::exists(fs::symlink_status(U8Path(path), ec));
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing folder sets ec and yields an empty list; the names are sorted so comparisons are
  // stable.
  for (auto& e : fs::directory_iterator(U8Path(path), ec)) names.push_back(U8String(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

ProgramHome::ProgramHome() {
  // The program's folder becomes the temp folder, which is also the folder IniPath and LogDir
  // build on.
  SetExecutablePathForTesting(dir_.path() + "/synczelcora");
  TLog::ResetForTesting();
}

ProgramHome::~ProgramHome() {
  TLog::ResetForTesting();
  SetExecutablePathForTesting("");
}

std::string ProgramHome::IniPath() const { return dir_.path() + "/synczelcora.ini"; }
std::string ProgramHome::LogDir() const { return dir_.path() + "/LOG"; }

std::vector<std::string> ProgramHome::LogLines() const {
  std::vector<std::string> lines;
  std::error_code ec;
  if (!fs::exists(U8Path(LogDir()), ec)) return lines;
  for (const auto& name : ListDir(LogDir())) {
    // Only ".txt" files are read, in sorted name order.
    if (name.size() < 4 || name.substr(name.size() - 4) != ".txt") continue;
    // A FIFO put there by a test would block the reading.
    if (!fs::is_regular_file(LogDir() + "/" + name, ec)) continue;
    std::istringstream in(ReadFile(LogDir() + "/" + name));
    std::string line;
    while (std::getline(in, line)) {
      // Lines written with CRLF lose their '\r'.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  return lines;
}

std::string SampleXml(int n) {
  std::ostringstream ss;
  // n goes into both Id ("NFe7" for n = 7) and nNF, so every sample differs.
  ss << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
     << "<nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\">"
     << "<NFe><infNFe Id=\"NFe" << n
     << "\"><ide><nNF>" << n << "</nNF></ide><emit><xNome>Padaria São João</xNome></emit>"
     << "</infNFe></NFe></nfeProc>\n";
  return ss.str();
}

}  // namespace sz::test
