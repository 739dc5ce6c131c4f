// Content digests from the system's own cryptography.
//
// A failure is reported as a Status (status.h), never thrown.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/status.h"

namespace sz::platform {

using Sha1Digest = std::array<uint8_t, 20>;

// SHA-1 over data given in pieces, from the system's own cryptography
// (OpenSSL's libcrypto on Linux, CNG on Windows). A failure at any step
// (the system offers no SHA-1, a step refused) is kept and reported by
// Finish; the steps after it do nothing.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void Update(std::string_view data);
  // The digest of everything given; the object is then spent (a second
  // Finish fails).
  Status Finish(Sha1Digest& digest);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sz::platform
