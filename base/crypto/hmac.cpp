#include "base/crypto/hmac.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace pellakin::crypto {

Digest hmac_sha256(std::string_view key, std::string_view message) {
  Digest out{};
  unsigned int len = 0;
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const unsigned char empty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&empty) : key.data();
  const auto* msg_ptr = message.empty() ? &empty : reinterpret_cast<const unsigned char*>(message.data());
  if (!HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), msg_ptr, message.size(), out.data(), &len)) {
    std::abort();  // only on allocation failure
  }
  return out;
}

}  // namespace pellakin::crypto
