// Settings-file bytes as Windows tools write them, built from UTF-16 text
// literals (u"..."), so the tests spell each encoding out independently of
// the program's own converter.
#pragma once

#include <string>

namespace sz::test {

enum class FileBytes { kUtf8, kUtf8Bom, kUtf16Le, kUtf16Be, kWindows1252 };

inline const char* FileBytesName(FileBytes kind) {
  switch (kind) {
    case FileBytes::kUtf8: return "utf8";
    case FileBytes::kUtf8Bom: return "utf8_bom";
    case FileBytes::kUtf16Le: return "utf16_le";
    case FileBytes::kUtf16Be: return "utf16_be";
    case FileBytes::kWindows1252: return "windows_1252";
  }
  return "?";
}

// `text` (characters of the Basic Multilingual Plane; for Windows-1252 only
// U+0000-U+00FF and "€") as the bytes of a file in `kind`, byte-order mark
// included.
inline std::string Bytes(const std::u16string& text, FileBytes kind) {
  std::string out;
  switch (kind) {
    case FileBytes::kUtf16Le:
    case FileBytes::kUtf16Be: {
      const bool le = kind == FileBytes::kUtf16Le;
      out = le ? "\xFF\xFE" : "\xFE\xFF";
      for (char16_t c : text) {
        const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
        out += le ? lo : hi;
        out += le ? hi : lo;
      }
      return out;
    }
    case FileBytes::kWindows1252:
      for (char16_t c : text) out += c == u'€' ? '\x80' : static_cast<char>(c);
      return out;
    case FileBytes::kUtf8Bom:
      out = "\xEF\xBB\xBF";
      [[fallthrough]];
    case FileBytes::kUtf8:
      for (char16_t c : text) {
        if (c < 0x80) {
          out += static_cast<char>(c);
        } else if (c < 0x800) {
          out += static_cast<char>(0xC0 | (c >> 6));
          out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (c >> 12));
          out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (c & 0x3F));
        }
      }
      return out;
  }
  return out;
}

}  // namespace sz::test
