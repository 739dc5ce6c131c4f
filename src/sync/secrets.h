// Texts that must never reach a log line or the screen: the password (and
// user name) of the portal URL and the upload key. Every text the upload
// client returns or raises passes Scrub, the one place where they are cut out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sz {

class Secrets {
 public:
  // Texts shorter than kMinLength are not searched for: they cannot be told
  // apart from ordinary text (a password "1" would cut every "1" out of a
  // port number). Callers never put such secrets into a message themselves;
  // a URL is shown only in its parsed form, without its credentials.
  static constexpr size_t kMinLength = 3;

  void Add(std::string_view secret);
  // `text` with every occurrence of a secret replaced by "***"; the longest
  // secrets are cut first, so one holding another leaves no piece behind.
  std::string Scrub(std::string text) const;

 private:
  std::vector<std::string> secrets_;
};

}  // namespace sz
