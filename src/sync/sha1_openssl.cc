#include <openssl/evp.h>

#include "config/errors.h"
#include "sync/sha1.h"

namespace sz {

struct TSha1::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

TSha1::TSha1() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha1(), nullptr) != 1) throw Error("SHA-1 is not available");
}

TSha1::~TSha1() = default;

void TSha1::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

Sha1Digest TSha1::Final() {
  Sha1Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest.data(), &len);
  return digest;
}

}  // namespace sz
