// Readable names for the cases of parameterised tests: what ctest lists and
// what GetParam() prints, instead of the bytes of the case.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace sz::test {

// A description made into a test name: letters and digits kept, every run of
// anything else one "_" (none at either end); "empty" for an empty text.
inline std::string ParamName(std::string_view text) {
  std::string out;
  bool gap = false;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      if (gap && !out.empty()) out += '_';
      out += static_cast<char>(c);
      gap = false;
    } else {
      gap = true;
    }
  }
  return out.empty() ? "empty" : out;
}

}  // namespace sz::test
