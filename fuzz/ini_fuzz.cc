// Fuzzes the settings file reader and writer.
//
// Input: one byte choosing the section (low 3 bits) and the key (next 3
// bits) to write, the value to write up to the first NUL byte, then the
// settings file's content. Every run checks that:
//   - reading never returns more than 2047 characters or a line break;
//   - a value with a line break is refused; so may be one that is not UTF-8
//     or a file in Windows-1252 (which holds few characters, and must not
//     turn into valid UTF-8); anything else is written, and reads back as
//     written (cut to 2047 characters);
//   - the write changes no other setting.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/errors.h"
#include "config/settings_file.h"
#include "config/text_encoding.h"

namespace {

constexpr const char* kSections[] = {"DATA", "data", "BANCO", "config", "WEBSERVICE", "s", "", "x y"};
constexpr const char* kKeys[] = {"nfenfce_upload_xml_1", "Url", "URL", "inciarwindows",
                                 "k", "PASSWORD", "a b", "K"};
constexpr size_t kNames = 8;

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "ini_fuzz: %s\n", what);
    abort();
  }
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

size_t Chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string Cut(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == 2047) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

std::string g_dir;

void RemoveDir() {
  unlink((g_dir + "/s.ini").c_str());
  rmdir(g_dir.c_str());
}

const std::string& FilePath() {
  static const std::string path = [] {
    // Memory-backed when possible: every run writes (and syncs) the file.
    g_dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm/ini_fuzz-XXXXXX" : "/tmp/ini_fuzz-XXXXXX";
    Check(mkdtemp(g_dir.data()) != nullptr, "mkdtemp failed");
    atexit(RemoveDir);
    return g_dir + "/s.ini";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string section = kSections[input[0] & 7];
  const std::string key = kKeys[(input[0] >> 3) & 7];
  input.remove_prefix(1);
  size_t nul = input.find('\0');
  const std::string value(input.substr(0, nul));
  const std::string content(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));

  FILE* f = fopen(FilePath().c_str(), "wb");
  Check(f != nullptr, "cannot write the input file");
  Check(fwrite(content.data(), 1, content.size(), f) == content.size(), "short write");
  fclose(f);

  sz::SettingsFile ini(FilePath());
  std::string before[kNames][kNames];
  for (size_t s = 0; s < kNames; ++s) {
    for (size_t k = 0; k < kNames; ++k) {
      before[s][k] = ini.ReadString(kSections[s], kKeys[k]);
      Check(Chars(before[s][k]) <= 2047, "value longer than 2047 characters");
      Check(before[s][k].find('\n') == std::string::npos, "value with a line feed");
      (void)sz::ParseFlag(before[s][k]);
    }
  }

  bool has_break = value.find_first_of("\r\n") != std::string::npos;
  const bool may_refuse = has_break || !sz::IsValidUtf8(value) ||
                          sz::DecodeText(content).encoding == sz::TextEncoding::kWindows1252;
  try {
    ini.WriteString(section, key, value);
  } catch (const sz::Error&) {
    Check(may_refuse, "write refused a value the file can hold");
    return 0;
  }
  Check(!has_break, "write accepted a line break");
  Check(ini.ReadString(section, key) == Cut(value), "value does not read back as written");
  for (size_t s = 0; s < kNames; ++s) {
    for (size_t k = 0; k < kNames; ++k) {
      if (SameName(kSections[s], section) && SameName(kKeys[k], key)) continue;
      Check(ini.ReadString(kSections[s], kKeys[k]) == before[s][k], "write changed another setting");
    }
  }
  return 0;
}
