#include "base/crypto/sha1.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/core/hex.hpp"

namespace pellakin::crypto {

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fails only when OpenSSL cannot allocate.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr) != 1) std::abort();
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace pellakin::crypto
