#include "support/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/diretory.h"
#include "config/log.h"
#include "config/paths.h"

namespace fs = std::filesystem;

namespace sz::test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "sztest-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back any permission a test took away so the tree can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2) && !it->is_symlink(ec2)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
    }
  }
  fs::remove_all(path_, ec);
}

void MakeDirs(const std::string& path) { fs::create_directories(path); }

void WriteFile(const std::string& path, const std::string& content) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

ProgramHome::ProgramHome() {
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
  if (!fs::exists(LogDir(), ec)) return lines;
  for (const auto& name : ListDir(LogDir())) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".txt") continue;
    // A FIFO put there by a test would block the reading.
    if (!fs::is_regular_file(LogDir() + "/" + name, ec)) continue;
    std::istringstream in(ReadFile(LogDir() + "/" + name));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  return lines;
}

std::string SampleXml(int n) {
  std::ostringstream ss;
  ss << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
     << "<nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\">"
     << "<NFe><infNFe Id=\"NFe" << n
     << "\"><ide><nNF>" << n << "</nNF></ide><emit><xNome>Padaria São João</xNome></emit>"
     << "</infNFe></NFe></nfeProc>\n";
  return ss.str();
}

}  // namespace sz::test
