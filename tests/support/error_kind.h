// What a call throws, by kind: tests compare readable names ("I/O", "not
// found", ...) instead of catching narrower exception types.
#pragma once

#include <exception>
#include <string>

#include "config/errors.h"

namespace sz::test {

// KindName of the Error `f` throws; "nothing" when it returns normally and
// "not an Error: <what>" for any other exception.
template <typename F>
std::string ThrownKind(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return KindName(e.kind());
  } catch (const std::exception& e) {
    return std::string("not an Error: ") + e.what();
  }
  return "nothing";
}

}  // namespace sz::test
