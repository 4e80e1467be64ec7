#include "base/crypto/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/core/hex.hpp"

namespace pellakin::crypto {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {
// OpenSSL only fails here when it cannot allocate; there is nothing sensible to go on with.
void require(int ok) {
  if (ok != 1) std::abort();
}

// The algorithm fetched once: EVP_sha256() makes each init look its provider up again, which
// costs more than hashing a token.
const EVP_MD* sha256_md() {
  static EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!fetched) std::abort();
    return fetched;
  }();
  return md;
}
}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx) std::abort();
  require(EVP_DigestInit_ex(state_->ctx, sha256_md(), nullptr));
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) require(EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()));
}

Digest Sha256::finish() && {
  Digest out{};
  unsigned int len = 0;
  require(EVP_DigestFinal_ex(state_->ctx, out.data(), &len));
  state_.reset();
  return out;
}

Sha256 sha256_new() { return Sha256(); }
void sha256_update(Sha256& state, std::string_view bytes) { state.update(bytes); }
Digest sha256_finish(Sha256&& state) { return std::move(state).finish(); }

Digest sha256(std::string_view bytes) {
  // A context of its own for each call (about 25 ns more than one kept per thread): a kept one
  // was freed by its thread's exit, which at the process's exit may come after OpenSSL's own
  // clean-up, or never where the process ends first.
  Digest out{};
  unsigned int len = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr));
  return out;
}

std::string digest_bytes(const Digest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string sha256_hex(std::string_view text) { return hex_lower(digest_bytes(sha256(text))); }

}  // namespace pellakin::crypto
