// The portal's answer to an upload: the response body as JSON.
#pragma once

#include <string>
#include <string_view>

namespace sz {

// Reads the body of an upload's answer.
//   - Not exactly one JSON value (only blanks around it): false, nothing logged.
//   - A JSON value that is not an object: throws Error("Invalid class typecast").
//   - An object whose first member named exactly "msg" is the string "100" or
//     the number written exactly 100: true; any other msg: false.
//   - An object without "msg": logs ERRO with Classe "UploadXML" and the
//     object written back by CompactJson, and returns false.
bool ReadPortalAnswer(std::string_view body);

// Result of parsing without side effects, for tests and fuzzing.
struct PortalAnswer {
  enum Kind { kNotJson, kNotObject, kAccepted, kRefused, kNoMsg } kind = kNotJson;
  std::string compact;  // the object re-written (kNoMsg only)
};
PortalAnswer ParsePortalAnswer(std::string_view body);

}  // namespace sz
