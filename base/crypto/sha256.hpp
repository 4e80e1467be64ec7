#pragma once
// SHA-256 digests, fed in pieces or all at once.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pellakin::crypto {

using Digest = std::array<uint8_t, 32>;

// One digest in progress. Move-only; finishing consumes it.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view bytes);
  Digest finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256 sha256_new();
void sha256_update(Sha256& state, std::string_view bytes);
Digest sha256_finish(Sha256&& state);

Digest sha256(std::string_view bytes);
// Lower-case hexadecimal of the digest of the text's bytes (64 digits).
std::string sha256_hex(std::string_view text);
// The digest as a byte string (32 bytes), for callers that keep bytes in std::string.
std::string digest_bytes(const Digest& digest);

}  // namespace pellakin::crypto
