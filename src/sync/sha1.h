// SHA-1 over data given in pieces, from the system's own cryptography
// (OpenSSL's EVP on Linux, CNG on Windows).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace sz {

using Sha1Digest = std::array<uint8_t, 20>;

class Sha1 {
 public:
  // Throws Error when the system offers no SHA-1.
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void Update(std::string_view data);
  // The digest of everything given; the object is then spent.
  Sha1Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sz
