// The text encodings a settings file may be in, as Windows tools write them,
// and the way between each and the UTF-8 the program works in.
//
// Which encoding a file is in (the first rule that fits):
// 1. it starts with FF FE: UTF-16 little-endian (Notepad's "Unicode");
// 2. it starts with FE FF: UTF-16 big-endian;
// 3. it starts with EF BB BF: UTF-8 with a byte-order mark (any bytes after
//    it that are not UTF-8 are kept as they are, read and written back);
// 4. it is valid UTF-8 as a whole (an ASCII file, an empty one): UTF-8;
// 5. anything else: Windows-1252 (the ANSI code page of Western Windows,
//    which the profile functions and older tools write).
// So a Windows-1252 file whose accented bytes happen to form valid UTF-8
// (for instance "Ã§", C3 A7) is read as UTF-8 ("ç"): rule 4 decides first.
// UTF-16 is recognised by its byte-order mark only.
//
// Decoding and encoding back give the very same bytes: the five bytes
// Windows-1252 leaves undefined (81 8D 8F 90 9D) stand for U+0081... as on
// Windows, an unpaired UTF-16 surrogate travels as its three-byte form
// (ED A0 80...), and an odd last byte of a UTF-16 file is kept aside.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sz {

enum class TextEncoding { kUtf8, kUtf8Bom, kUtf16Le, kUtf16Be, kWindows1252 };

struct DecodedText {
  std::string utf8;  // the text, without the byte-order mark
  TextEncoding encoding = TextEncoding::kUtf8;
  std::string odd_byte;  // UTF-16 only: a last byte that makes no unit
};

DecodedText DecodeText(std::string_view bytes);

// `text` (UTF-8) in `encoding`, byte-order mark and kept odd byte included;
// nullopt when a character has no form in it (Windows-1252 holds 251 of
// them) or `text` is not UTF-8 as DecodeText makes it. Callers check that
// text they add is valid UTF-8 (IsValidUtf8): in a UTF-8 file any bytes pass.
std::optional<std::string> EncodeText(const DecodedText& text);

// Whether `text` is valid UTF-8 (no overlong forms, surrogates or code
// points beyond U+10FFFF).
bool IsValidUtf8(std::string_view text);

// "UTF-8", "UTF-16 LE", "Windows-1252"... for messages.
const char* EncodingName(TextEncoding encoding);

}  // namespace sz
