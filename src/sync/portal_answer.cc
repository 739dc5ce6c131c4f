#include "sync/portal_answer.h"

#include <vector>

#include "config/errors.h"
#include "sync/json_reader.h"

namespace sz {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendUnitEscape(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at s[i] (the parser has checked the encoding;
// a \u escape of a lone surrogate arrives as its three-byte form, which is
// decoded the same way). Returns the code point and advances i.
unsigned DecodeUtf8(std::string_view s, size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  unsigned cp = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : extra == 1 ? c & 0x1F : c;
  ++i;
  for (; extra > 0 && i < s.size(); --extra, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

// A name or string value written back: quoted, with the short escapes, \/,
// and \uXXXX (upper-case hex) for other control characters and for every
// UTF-16 code unit above 127.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned cp = DecodeUtf8(s, i);
    switch (cp) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      default:
        if (cp < 0x20) {
          AppendUnitEscape(out, cp);
        } else if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
          AppendUnitEscape(out, cp);
        } else {
          const unsigned v = cp - 0x10000;
          AppendUnitEscape(out, 0xD800 + (v >> 10));
          AppendUnitEscape(out, 0xDC00 + (v & 0x3FF));
        }
    }
  }
  out += '"';
}

// Receives the parser's events in document order: writes the compact form
// and watches the root object's first "msg" member.
class AnswerHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, AnswerHandler> {
 public:
  enum class Msg { kNone, kPending, kAccepted, kRefused };

  bool root_is_object = false;
  Msg msg = Msg::kNone;
  std::string compact;
  // The first msg member's value: a string's own text, or where its compact
  // form lies in `compact`.
  bool msg_is_string = false;
  std::string msg_string;
  size_t msg_begin = 0, msg_end = 0;

  bool Null() { return Scalar("null", false); }
  bool Bool(bool b) { return Scalar(b ? "true" : "false", false); }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    const std::string_view text(str, len);
    return Scalar(text, text == "100");
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    const std::string_view text(str, len);
    if (msg == Msg::kPending) {
      msg_is_string = true;
      msg_string = text;
    }
    BeforeValue(false, text == "100");
    AppendQuoted(compact, text);
    AfterValue();
    return true;
  }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    Open& top = open_.back();
    if (!top.first) compact += ',';
    top.first = false;
    const std::string_view name(str, len);
    AppendQuoted(compact, name);
    compact += ':';
    if (open_.size() == 1 && msg == Msg::kNone && name == "msg") msg = Msg::kPending;
    return true;
  }
  bool StartObject() { return Start(false); }
  bool EndObject(rapidjson::SizeType) { return End('}'); }
  bool StartArray() { return Start(true); }
  bool EndArray(rapidjson::SizeType) { return End(']'); }

 private:
  struct Open {
    bool is_array;
    bool first;  // nothing written inside yet
  };

  bool Scalar(std::string_view text, bool is_100) {
    BeforeValue(false, is_100);
    compact += text;
    AfterValue();
    return true;
  }

  bool Start(bool is_array) {
    BeforeValue(!is_array, false);
    compact += is_array ? '[' : '{';
    open_.push_back({is_array, true});
    return true;
  }

  bool End(char c) {
    compact += c;
    open_.pop_back();
    AfterValue();
    return true;
  }

  // A value of the root object has been written completely.
  void AfterValue() {
    if (capturing_ && open_.size() == 1) {
      msg_end = compact.size();
      capturing_ = false;
    }
  }

  // Every value passes here first. The value right after the root's first
  // "msg" key settles it.
  void BeforeValue(bool is_object, bool is_100) {
    if (open_.empty()) {
      root_is_object = is_object;
      return;
    }
    if (msg == Msg::kPending) {
      msg = is_100 ? Msg::kAccepted : Msg::kRefused;
      msg_begin = compact.size();
      capturing_ = true;
    }
    Open& top = open_.back();
    if (top.is_array) {
      if (!top.first) compact += ',';
      top.first = false;
    }
  }

  std::vector<Open> open_;
  bool capturing_ = false;
};

// Text from the portal on one log line: line breaks and other control
// characters below 32 (tab aside) written as escapes.
void AppendOneLine(std::string& out, std::string_view text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (u < 0x20 && c != '\t') AppendUnitEscape(out, u);
    else out += c;
  }
}

// The first `limit` characters (code points) of valid UTF-8 text.
std::string_view FirstCharacters(std::string_view text, size_t limit) {
  size_t i = 0;
  for (size_t n = 0; i < text.size() && n < limit; ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

constexpr size_t kShownCharacters = 200;

// A msg or an object written back goes whole into the log line, up to this
// many characters: a portal URL that points at some other JSON service must
// not put megabytes into the log for each document.
constexpr size_t kShownJsonCharacters = 1000;

void CapShown(std::string& shown) {
  const std::string_view kept = FirstCharacters(shown, kShownJsonCharacters);
  if (kept.size() == shown.size()) return;
  const size_t cut = shown.size() - kept.size();
  shown.resize(kept.size());
  shown += "… (+" + std::to_string(cut) + " bytes)";
}

}  // namespace

std::string DecodeUtf8Lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte.
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    size_t j = i + 1;
    size_t got = 0;
    while (need > 0 && got < need && j < bytes.size()) {
      const unsigned char b = byte(j);
      const unsigned char min = got == 0 ? lo : 0x80, max = got == 0 ? hi : 0xBF;
      if (b < min || b > max) break;
      ++got;
      ++j;
    }
    if (need > 0 && got == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;  // the maximal ill-formed part, the offending byte left for the next round
    }
    i = j;
  }
  return out;
}

PortalAnswer ParsePortalAnswer(std::string_view raw_body) {
  const std::string decoded = DecodeUtf8Lossy(raw_body);
  const std::string_view body = decoded;
  // Iterative: deep nesting costs heap, not stack. Strings are checked as
  // UTF-8; nothing but blanks may follow the value. The stream reports its
  // end as a NUL byte, so a body with a NUL after the value is caught by
  // checking that every byte was consumed.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::MemoryStream stream(body.data(), body.size());
  AnswerHandler handler;
  rapidjson::Reader reader;
  PortalAnswer answer;
  if (reader.Parse<kFlags>(stream, handler).IsError() || stream.Tell() != body.size()) {
    AppendOneLine(answer.shown, FirstCharacters(body, kShownCharacters));
    return answer;
  }

  if (!handler.root_is_object) {
    answer.kind = PortalAnswer::kNotObject;
  } else if (handler.msg == AnswerHandler::Msg::kAccepted) {
    answer.kind = PortalAnswer::kAccepted;
    answer.shown = "100";  // what an error status that says it shows
  } else if (handler.msg == AnswerHandler::Msg::kRefused) {
    answer.kind = PortalAnswer::kRefused;
    if (handler.msg_is_string) {
      AppendOneLine(answer.shown, handler.msg_string);
    } else {
      answer.shown = handler.compact.substr(handler.msg_begin, handler.msg_end - handler.msg_begin);
    }
    CapShown(answer.shown);
  } else {
    answer.kind = PortalAnswer::kNoMsg;
    answer.compact = std::move(handler.compact);
    answer.shown = answer.compact;
    CapShown(answer.shown);
  }
  return answer;
}

std::string CompactJsonText(std::string_view text) {
  std::string quoted;
  AppendQuoted(quoted, text);
  return quoted.substr(1, quoted.size() - 2);
}

bool ReadPortalAnswer(std::string_view body) {
  const PortalAnswer answer = ParsePortalAnswer(body);
  if (answer.kind == PortalAnswer::kNotObject) throw Error("Invalid class typecast", ErrorKind::kPortal);
  return answer.kind == PortalAnswer::kAccepted;
}

}  // namespace sz
