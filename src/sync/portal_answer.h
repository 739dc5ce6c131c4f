// The portal's answer to an upload: the response body as JSON.
#pragma once

#include <string>
#include <string_view>

namespace sz {

// The body as a UTF-8 decoder reads it: every ill-formed sequence (a stray
// continuation byte, a truncated, overlong or surrogate sequence, a byte that
// never starts one) becomes U+FFFD, one for each maximal ill-formed part, as
// the Unicode standard and the WHATWG decoder do. Valid text comes back as is.
std::string DecodeUtf8Lossy(std::string_view bytes);

// Result of reading an answer, without side effects.
struct PortalAnswer {
  enum Kind { kNotJson, kNotObject, kAccepted, kRefused, kNoMsg } kind = kNotJson;
  std::string compact;  // the object re-written (kNoMsg only)
  // What the portal said, on one line, for a refusal: the msg member (a
  // string's own text with line breaks and other control characters escaped,
  // another value as compact JSON); for kNoMsg the compact object; for
  // kNotJson the first 200 characters of the body with line breaks escaped;
  // for kAccepted "100" (shown when an error status turns it down).
  // A msg or object longer than 1000 characters is cut there and ends with
  // "… (+N bytes)".
  std::string shown;
};

// Reads the body of an upload's answer after DecodeUtf8Lossy.
//   - Not exactly one JSON value (only blanks around it): kNotJson.
//   - A JSON value that is not an object: kNotObject.
//   - An object whose first member named exactly "msg" is the string "100" or
//     the number written exactly 100: kAccepted; any other msg: kRefused.
//   - An object without "msg": kNoMsg, with the object written back:
//     members in received order, numbers as received, no blanks; in names and
//     strings \b \t \n \f \r, \" \\ \/, \uXXXX (upper-case hex) for other
//     control characters and for every UTF-16 code unit above 127.
PortalAnswer ParsePortalAnswer(std::string_view body);

// `text` as the compact form writes it between quotes (\/, \u00E9, ...): the
// form in which a secret would appear in a compact object.
std::string CompactJsonText(std::string_view text);

// True when the portal accepted; throws Error("Invalid class typecast") for a
// JSON value that is not an object. Logs nothing: the caller reports refusals.
bool ReadPortalAnswer(std::string_view body);

}  // namespace sz
