#include "sync/portal_answer.h"

#include <vector>

#include "config/errors.h"
#include "config/log.h"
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

  bool Null() { return Scalar("null", false); }
  bool Bool(bool b) { return Scalar(b ? "true" : "false", false); }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    const std::string_view text(str, len);
    return Scalar(text, text == "100");
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    const std::string_view text(str, len);
    BeforeValue(false, text == "100");
    AppendQuoted(compact, text);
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
    return true;
  }

  // Every value passes here first. The value right after the root's first
  // "msg" key settles it.
  void BeforeValue(bool is_object, bool is_100) {
    if (open_.empty()) {
      root_is_object = is_object;
      return;
    }
    if (msg == Msg::kPending) msg = is_100 ? Msg::kAccepted : Msg::kRefused;
    Open& top = open_.back();
    if (top.is_array) {
      if (!top.first) compact += ',';
      top.first = false;
    }
  }

  std::vector<Open> open_;
};

}  // namespace

PortalAnswer ParsePortalAnswer(std::string_view body) {
  // Iterative: deep nesting costs heap, not stack. Strings are checked as
  // UTF-8; nothing but blanks may follow the value. The stream reports its
  // end as a NUL byte, so a body with a NUL after the value is caught by
  // checking that every byte was consumed.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::MemoryStream stream(body.data(), body.size());
  AnswerHandler handler;
  rapidjson::Reader reader;
  if (reader.Parse<kFlags>(stream, handler).IsError() || stream.Tell() != body.size()) return {};

  PortalAnswer answer;
  if (!handler.root_is_object) {
    answer.kind = PortalAnswer::kNotObject;
  } else if (handler.msg == AnswerHandler::Msg::kAccepted) {
    answer.kind = PortalAnswer::kAccepted;
  } else if (handler.msg == AnswerHandler::Msg::kRefused) {
    answer.kind = PortalAnswer::kRefused;
  } else {
    answer.kind = PortalAnswer::kNoMsg;
    answer.compact = std::move(handler.compact);
  }
  return answer;
}

bool ReadPortalAnswer(std::string_view body) {
  PortalAnswer answer = ParsePortalAnswer(body);
  switch (answer.kind) {
    case PortalAnswer::kAccepted:
      return true;
    case PortalAnswer::kNotObject:
      throw Error("Invalid class typecast");
    case PortalAnswer::kNoMsg:
      try {
        TLog::GetInstance().ERRO("UploadXML", answer.compact);
      } catch (...) {
        // No log folder: the line is lost, the answer is still a refusal.
      }
      return false;
    default:
      return false;
  }
}

}  // namespace sz
