/*
 * Collects secret texts, longest first, and masks every occurrence of them in a text.
 */
#include "sync/secrets.h"

#include <algorithm>

namespace sz {

void Secrets::Add(std::string_view secret) {
  if (secret.size() < kMinLength) return;
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.emplace_back(secret);
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Secrets::Scrub(std::string text) const {
  for (const std::string& s : secrets_) {
    // Skipping the three inserted asterisks resumes the search after the mask: "abcabc" with
    // secret "abc" becomes "***abc", then "******".
    for (size_t pos = 0; (pos = text.find(s, pos)) != std::string::npos; pos += 3) text.replace(pos, s.size(), "***");
  }
  return text;
}

}  // namespace sz
