/*
 * Turns a settings file's bytes into UTF-8 text and turns edited UTF-8 text back into the same
 * encoding. DecodeText picks the encoding by byte-order mark, then by whether the bytes are valid
 * UTF-8, and otherwise falls back to Windows-1252. It records that choice in DecodedText, together
 * with a trailing odd byte of UTF-16. EncodeText reads that record to rebuild the bytes, returning
 * nullopt when a character has no form in the encoding. NextCodePoint is the shared UTF-8 reader
 * and AppendUtf8 the shared writer, so EncodeText should be given a DecodedText that came from
 * DecodeText.
 */
#include "config/text_encoding.h"

#include <cstdint>

namespace sz {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

// Windows-1252 bytes 80-9F; the five it leaves undefined map to the C1
// control of the same number, as Windows' own conversion does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The byte count follows the code point's range; for example U+00E9 is below 0x800, so it becomes
// two bytes, C3 A9. Surrogate values are not checked here and get the three-byte form.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point starting at text[i] (i moves past it); nullopt for bytes
// that are not UTF-8. Surrogates pass only with `surrogates`.
std::optional<uint32_t> NextCodePoint(std::string_view text, size_t& i, bool surrogates) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  size_t extra;
  uint32_t cp, min;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is refused; for example a lone C3 as the last byte
  // gives i + 1 >= size.
  if (i + extra >= text.size()) return std::nullopt;
  for (size_t k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms are refused: C0 80 decodes to 0, which is below its minimum of 0x80. Values
  // above 0x10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF) return std::nullopt;
  // EncodeUtf16 passes true so that unpaired surrogates kept by DecodeUtf16 are written back.
  // IsValidUtf8 and EncodeCp1252 pass false and refuse them.
  if (cp >= 0xD800 && cp <= 0xDFFF && !surrogates) return std::nullopt;
  i += extra + 1;
  return cp;
}

std::string DecodeUtf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  // DecodeText has already set aside an odd trailing byte, so every unit here is whole.
  const size_t units = bytes.size() / 2;
  const auto unit = [&](size_t k) -> uint32_t {
    const auto lo = static_cast<unsigned char>(bytes[2 * k + (little_endian ? 0 : 1)]);
    const auto hi = static_cast<unsigned char>(bytes[2 * k + (little_endian ? 1 : 0)]);
    return static_cast<uint32_t>(hi) << 8 | lo;
  };
  for (size_t k = 0; k < units; ++k) {
    uint32_t u = unit(k);
    // A high surrogate joins with a following low one; D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. A high surrogate in the last unit is left unpaired.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const uint32_t low = unit(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        ++k;
      }
    }
    AppendUtf8(out, u);  // an unpaired surrogate keeps its three-byte form
  }
  return out;
}

void AppendUtf16(std::string& out, uint32_t unit, bool little_endian) {
  const char lo = static_cast<char>(unit & 0xFF), hi = static_cast<char>(unit >> 8);
  out += little_endian ? lo : hi;
  out += little_endian ? hi : lo;
}

std::optional<std::string> EncodeUtf16(std::string_view text, bool little_endian) {
  std::string out;
  out.reserve(text.size() * 2);
  for (size_t i = 0; i < text.size();) {
    const auto cp = NextCodePoint(text, i, /*surrogates=*/true);
    if (!cp) return std::nullopt;
    // Code points above the 16-bit range split back into a pair, the reverse of the joining in
    // DecodeUtf16.
    if (*cp >= 0x10000) {
      AppendUtf16(out, 0xD800 + ((*cp - 0x10000) >> 10), little_endian);
      AppendUtf16(out, 0xDC00 + ((*cp - 0x10000) & 0x3FF), little_endian);
    } else {
      AppendUtf16(out, *cp, little_endian);
    }
  }
  return out;
}

std::string DecodeCp1252(std::string_view bytes) {
  std::string out;
  // Bytes from 0x80 upward grow to two or three UTF-8 bytes, so the reserve adds some room.
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes below 0x80 and from A0 to FF are the code point of the same number; only 80 to 9F go
    // through the table.
    AppendUtf8(out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
  }
  return out;
}

std::optional<std::string> EncodeCp1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto cp = NextCodePoint(text, i, /*surrogates=*/false);
    if (!cp) return std::nullopt;
    // The reverse of DecodeCp1252: first the direct range, then a linear search of the 32-entry
    // table. No match gives nullopt, and WriteString refuses the value.
    if (*cp < 0x80 || (*cp >= 0xA0 && *cp <= 0xFF)) {
      out += static_cast<char>(*cp);
      continue;
    }
    bool found = false;
    for (unsigned k = 0; k < 32 && !found; ++k) {
      if (kCp1252High[k] == *cp) {
        out += static_cast<char>(0x80 + k);
        found = true;
      }
    }
    if (!found) return std::nullopt;
  }
  return out;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // ASCII runs are the usual case: step over them a byte at a time
    // without the decoder.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    // Any byte from 0x80 up must start a complete, shortest-form, non-surrogate sequence.
    if (!NextCodePoint(text, i, /*surrogates=*/false)) return false;
  }
  return true;
}

DecodedText DecodeText(std::string_view bytes) {
  DecodedText decoded;
  // The byte-order marks are checked before the UTF-8 test. Empty input is valid UTF-8, so a
  // missing file decodes as UTF-8 without a mark.
  if (bytes.starts_with(kUtf16LeBom) || bytes.starts_with(kUtf16BeBom)) {
    const bool le = bytes.starts_with(kUtf16LeBom);
    decoded.encoding = le ? TextEncoding::kUtf16Le : TextEncoding::kUtf16Be;
    bytes.remove_prefix(2);
    // The odd byte is kept apart so that EncodeText can append it unchanged after re-encoding.
    if (bytes.size() % 2) {
      decoded.odd_byte = std::string(bytes.substr(bytes.size() - 1));
      bytes.remove_suffix(1);
    }
    decoded.utf8 = DecodeUtf16(bytes, le);
  } else if (bytes.starts_with(kUtf8Bom)) {
    decoded.encoding = TextEncoding::kUtf8Bom;
    // The text after a UTF-8 mark is taken as it is, even when it is not valid UTF-8.
    decoded.utf8 = std::string(bytes.substr(kUtf8Bom.size()));
  } else if (IsValidUtf8(bytes)) {
    decoded.encoding = TextEncoding::kUtf8;
    decoded.utf8 = std::string(bytes);
  } else {
    decoded.encoding = TextEncoding::kWindows1252;
    decoded.utf8 = DecodeCp1252(bytes);
  }
  return decoded;
}

std::optional<std::string> EncodeText(const DecodedText& text) {
  std::optional<std::string> body;
  std::string_view bom;
  switch (text.encoding) {
    case TextEncoding::kUtf16Le:
    case TextEncoding::kUtf16Be: {
      const bool le = text.encoding == TextEncoding::kUtf16Le;
      bom = le ? kUtf16LeBom : kUtf16BeBom;
      body = EncodeUtf16(text.utf8, le);
      if (body) *body += text.odd_byte;
      break;
    }
    case TextEncoding::kWindows1252:
      body = EncodeCp1252(text.utf8);
      break;
    case TextEncoding::kUtf8Bom:
      bom = kUtf8Bom;
      [[fallthrough]];
    case TextEncoding::kUtf8:
      body = text.utf8;  // bytes a file with a BOM holds that are not UTF-8 go back as they came
      break;
  }
  if (!body) return std::nullopt;
  // The byte-order mark, if any, goes back in front of the re-encoded body.
  return std::string(bom) + *body;
}

const char* EncodingName(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf8: return "UTF-8";
    case TextEncoding::kUtf8Bom: return "UTF-8 with BOM";
    case TextEncoding::kUtf16Le: return "UTF-16 LE";
    case TextEncoding::kUtf16Be: return "UTF-16 BE";
    case TextEncoding::kWindows1252: return "Windows-1252";
  }
  // Reached only for a value outside the enumerators listed above.
  return "?";
}

}  // namespace sz
