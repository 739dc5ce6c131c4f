/*
 * Computes SHA-1 with OpenSSL's EVP digest interface, one context per object, fed by Update and
 * read once by Final.
 */
#include <openssl/evp.h>

#include "config/errors.h"
#include "sync/sha1.h"

namespace sz {

struct Sha1::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // A throw here still frees a created context, since impl_ is already built.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha1(), nullptr) != 1) throw Error("SHA-1 is not available");
}

Sha1::~Sha1() = default;

void Sha1::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

Sha1Digest Sha1::Final() {
  Sha1Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest.data(), &len);
  return digest;
}

}  // namespace sz
