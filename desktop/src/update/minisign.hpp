#pragma once
// Checks minisign signatures (Ed25519) of downloaded updates against the updater's public key.
// Both forms are taken: "Ed" signs the data itself, "ED" its BLAKE2b-512 digest; the global
// signature over the trusted comment must verify too.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::desktop::update {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

// `text` is a public-key file (its comment line optional), or the Base64 form of one.
Result<MinisignKey> parse_minisign_key(std::string_view text);

// `signature` is a signature file, or the Base64 form of one.
Status verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature);

}  // namespace pellakin::desktop::update
