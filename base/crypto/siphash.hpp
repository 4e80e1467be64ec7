#pragma once
// SipHash, the 64-bit variant, with C compression and D finalisation rounds. The engine uses
// SipHash-1-3 with zero keys for in-process fingerprints, where only equality matters.
#include <cstdint>
#include <string_view>

namespace pellakin::crypto {

template <int C, int D>
class SipHasher {
 public:
  explicit SipHasher(uint64_t k0 = 0, uint64_t k1 = 0)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(std::string_view bytes) {
    for (char c : bytes) write_u8(static_cast<uint8_t>(c));
  }
  void write_u8(uint8_t b) {
    tail_ |= static_cast<uint64_t>(b) << (8 * ntail_);
    ++length_;
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  // Eight bytes, little-endian.
  void write_u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) write_u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  // A text followed by the byte 0xFF, so that ("ab", "c") and ("a", "bc") differ.
  void write_str(std::string_view s) {
    write(s);
    write_u8(0xFF);
  }
  // The digest of everything written so far; the state stays usable.
  uint64_t finish() const {
    SipHasher h = *this;
    uint64_t b = (length_ << 56) | tail_;
    h.compress(b);
    h.v2_ ^= 0xff;
    for (int i = 0; i < D; ++i) h.round();
    return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
  }

 private:
  static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void compress(uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round();
    v0_ ^= m;
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // pending bytes, little-endian
  unsigned ntail_ = 0;
  uint64_t length_ = 0;
};

using SipHash13 = SipHasher<1, 3>;

}  // namespace pellakin::crypto
