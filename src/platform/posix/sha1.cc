// SHA-1 from OpenSSL's libcrypto (EVP), the cryptography Linux systems carry.
#include <openssl/evp.h>

#include "platform/digest.h"

namespace sz::platform {

struct Sha1::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Status failure;  // the first step that failed; Ok while all went well
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

namespace {

Status Failed(std::string context) { return Status::Fail(make_error_code(Errc::kCryptography), std::move(context)); }

}  // namespace

Sha1::Sha1() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha1(), nullptr) != 1) {
    impl_->failure = Failed("SHA-1 is not available");
  }
}

Sha1::~Sha1() = default;

void Sha1::Update(std::string_view data) {
  if (!impl_->failure.ok()) return;
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) impl_->failure = Failed("Unable to compute SHA-1");
}

Status Sha1::Finish(Sha1Digest& digest) {
  if (!impl_->failure.ok()) return impl_->failure;
  unsigned int len = 0;
  Status s;
  if (EVP_DigestFinal_ex(impl_->ctx, digest.data(), &len) != 1 || len != digest.size()) {
    s = Failed("Unable to compute SHA-1");
  }
  impl_->failure = Failed("SHA-1 already finished");
  return s;
}

}  // namespace sz::platform
