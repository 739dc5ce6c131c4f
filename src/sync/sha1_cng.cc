#include <windows.h>
// After windows.h:
#include <bcrypt.h>

#include "config/errors.h"
#include "sync/sha1.h"

namespace sz {

struct Sha1::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
  }
};

namespace {

// The algorithm provider is opened once and kept for the process.
BCRYPT_ALG_HANDLE Sha1Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) h = nullptr;
    return h;
  }();
  return provider;
}

}  // namespace

Sha1::Sha1() : impl_(std::make_unique<Impl>()) {
  BCRYPT_ALG_HANDLE provider = Sha1Provider();
  // The hash object's memory is managed by the system (Windows 7 and later).
  if (!provider || !BCRYPT_SUCCESS(BCryptCreateHash(provider, &impl_->hash, nullptr, 0, nullptr, 0, 0))) {
    throw Error("SHA-1 is not available");
  }
}

Sha1::~Sha1() = default;

void Sha1::Update(std::string_view data) {
  while (!data.empty()) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    if (!BCRYPT_SUCCESS(BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), chunk, 0))) {
      throw Error("SHA-1 failed");
    }
    data.remove_prefix(chunk);
  }
}

Sha1Digest Sha1::Final() {
  Sha1Digest digest{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(impl_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    throw Error("SHA-1 failed");
  }
  return digest;
}

}  // namespace sz
