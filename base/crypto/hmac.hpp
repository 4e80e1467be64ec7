#pragma once
// HMAC-SHA-256 (RFC 2104 over SHA-256).
#include <string_view>

#include "base/crypto/sha256.hpp"

namespace pellakin::crypto {

Digest hmac_sha256(std::string_view key, std::string_view message);

}  // namespace pellakin::crypto
