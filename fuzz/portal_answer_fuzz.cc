// Fuzzes the portal answer reader.
//
// Input: the response body. Every run checks that:
//   - parsing never crashes, whatever the bytes;
//   - what a refusal shows holds no line break (it goes into one log line);
//   - an object without "msg" is re-written as printable ASCII only (it goes
//     into a log line as it is);
//   - the re-written text parses again as the same object: the same events
//     (names, strings, numbers as written, words, nesting) in the same order,
//     and re-writing it again gives the same text.
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sync/json_reader.h"
#include "sync/portal_answer.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "portal_answer_fuzz: %s\n", what);
    abort();
  }
}

// Records every event with its decoded text.
struct Recorder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Recorder> {
  std::vector<std::string> events;
  bool Add(char tag, const char* s = "", rapidjson::SizeType n = 0) {
    events.push_back(std::string(1, tag) + std::string(s, n));
    return true;
  }
  bool Null() { return Add('z'); }
  bool Bool(bool b) { return Add(b ? 't' : 'f'); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Add('n', s, n); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Add('s', s, n); }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return Add('k', s, n); }
  bool StartObject() { return Add('{'); }
  bool EndObject(rapidjson::SizeType) { return Add('}'); }
  bool StartArray() { return Add('['); }
  bool EndArray(rapidjson::SizeType) { return Add(']'); }
};

bool Record(std::string_view text, std::vector<std::string>& events) {
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::MemoryStream stream(text.data(), text.size());
  Recorder recorder;
  rapidjson::Reader reader;
  bool ok = !reader.Parse<kFlags>(stream, recorder).IsError() && stream.Tell() == text.size();
  events = std::move(recorder.events);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const sz::PortalAnswer answer = sz::ParsePortalAnswer(body);
  for (char c : answer.shown) Check(c != '\n' && c != '\r', "shown text has a line break");
  if (answer.kind != sz::PortalAnswer::kNoMsg) {
    Check(answer.compact.empty(), "compact text outside kNoMsg");
    return 0;
  }
  for (char c : answer.compact) Check(c >= 0x20 && c <= 0x7F, "compact text has a byte a log line cannot hold");

  std::vector<std::string> original, rewritten;
  // The reader takes the body as a UTF-8 decoder gives it.
  Check(Record(sz::DecodeUtf8Lossy(body), original), "body parsed by the reader but not by the recorder");
  Check(Record(answer.compact, rewritten), "compact text does not parse");
  Check(original == rewritten, "compact text holds other members than the body");

  const sz::PortalAnswer again = sz::ParsePortalAnswer(answer.compact);
  Check(again.kind == sz::PortalAnswer::kNoMsg, "compact text is not read as an object without msg");
  Check(again.compact == answer.compact, "re-writing is not stable");
  return 0;
}
