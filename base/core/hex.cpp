#include "base/core/hex.hpp"

namespace pellakin {

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[c >> 4];
    out[2 * i + 1] = digits[c & 15];
  }
  return out;
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

HexPair hex_pair_byte(std::string_view digits, std::size_t& at) {
  if (at > digits.size() || digits.size() - at < 2) return {};
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = value(digits[at]), lo = value(digits[at + 1]);
  if (hi < 0 || lo < 0) return {HexPair::Kind::bad};
  at += 2;
  return {HexPair::Kind::byte, static_cast<unsigned char>(hi * 16 + lo)};
}

std::optional<std::string> hex_decode(std::string_view digits) {
  if (digits.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(digits.size() / 2);
  std::size_t at = 0;
  for (;;) {
    HexPair step = hex_pair_byte(digits, at);
    if (step.kind == HexPair::Kind::end) return out;
    if (step.kind == HexPair::Kind::bad) return std::nullopt;
    out.push_back(static_cast<char>(step.byte));
  }
}

}  // namespace pellakin
