// SHA-1 over data given in pieces, from the system's own cryptography
// (OpenSSL's EVP on Linux, CNG on Windows).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace sz {

using Sha1Digest = std::array<uint8_t, 20>;

class TSha1 {
 public:
  // Throws Error when the system offers no SHA-1.
  TSha1();
  ~TSha1();
  TSha1(const TSha1&) = delete;
  TSha1& operator=(const TSha1&) = delete;

  void Update(std::string_view data);
  // The digest of everything given; the object is then spent.
  Sha1Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sz
