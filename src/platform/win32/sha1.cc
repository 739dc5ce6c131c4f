// SHA-1 from Windows' own cryptography, CNG (BCrypt).
#include <windows.h>
// After windows.h:
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

#include "platform/digest.h"

namespace sz::platform {

struct Sha1::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  Status failure;  // the first step that failed; Ok while all went well
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
  }
};

namespace {

// CNG answers with an NTSTATUS, which has no portable meaning: it goes into
// the text.
Status Failed(const char* what, NTSTATUS status) {
  char code[32];
  std::snprintf(code, sizeof code, " (NTSTATUS 0x%08lX)", static_cast<unsigned long>(status));
  return Status::Fail(make_error_code(Errc::kCryptography), what + std::string(code));
}

// The algorithm provider is opened once and kept for the process.
BCRYPT_ALG_HANDLE Sha1Provider(NTSTATUS& status) {
  static NTSTATUS open_status = 0;
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    open_status = BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
    return BCRYPT_SUCCESS(open_status) ? h : nullptr;
  }();
  status = open_status;
  return provider;
}

}  // namespace

Sha1::Sha1() : impl_(std::make_unique<Impl>()) {
  NTSTATUS status = 0;
  BCRYPT_ALG_HANDLE provider = Sha1Provider(status);
  // The hash object's memory is managed by the system (Windows 7 and later).
  if (provider) status = BCryptCreateHash(provider, &impl_->hash, nullptr, 0, nullptr, 0, 0);
  if (!provider || !BCRYPT_SUCCESS(status)) {
    impl_->hash = nullptr;
    impl_->failure = Failed("SHA-1 is not available", status);
  }
}

Sha1::~Sha1() = default;

void Sha1::Update(std::string_view data) {
  while (impl_->failure.ok() && !data.empty()) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    NTSTATUS status = BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), chunk, 0);
    if (!BCRYPT_SUCCESS(status)) impl_->failure = Failed("Unable to compute SHA-1", status);
    data.remove_prefix(chunk);
  }
}

Status Sha1::Finish(Sha1Digest& digest) {
  if (!impl_->failure.ok()) return impl_->failure;
  NTSTATUS status = BCryptFinishHash(impl_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  Status s = BCRYPT_SUCCESS(status) ? Status::Ok() : Failed("Unable to compute SHA-1", status);
  impl_->failure = Status::Fail(make_error_code(Errc::kCryptography), "SHA-1 already finished");
  return s;
}

}  // namespace sz::platform
