#include "base/crypto/sha1.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/core/hex.hpp"

namespace pellakin::crypto {

// OpenSSL fails here only when it cannot allocate: nothing sensible to go on with.
namespace {
void sha1_require(int ok) {
  if (ok != 1) std::abort();
}
}  // namespace

std::string sha1_hex(std::string_view bytes) {
  Sha1 digest;
  digest.update(bytes);
  return std::move(digest).finish_hex();
}

struct Sha1::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx) std::abort();
  sha1_require(EVP_DigestInit_ex(state_->ctx, EVP_sha1(), nullptr));
}
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;
Sha1::~Sha1() = default;

void Sha1::update(std::string_view bytes) { sha1_require(EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size())); }

std::string Sha1::finish_hex() && {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  sha1_require(EVP_DigestFinal_ex(state_->ctx, digest, &len));
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace pellakin::crypto
