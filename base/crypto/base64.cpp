#include "base/crypto/base64.hpp"

#include <openssl/evp.h>

#include <array>

#include "base/text/utf8.hpp"

namespace pellakin::crypto {
namespace {

enum Symbol : unsigned char { bad, alphabet, skipped };

constexpr std::array<unsigned char, 256> symbol_table() {
  std::array<unsigned char, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = alphabet;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = alphabet;
  for (int c = '0'; c <= '9'; ++c) t[c] = alphabet;
  t['+'] = t['/'] = alphabet;
  for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) t[c] = skipped;
  return t;
}

constexpr std::array<unsigned char, 256> kSymbols = symbol_table();

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  std::string_view rest = text::trim_end(text);
  if (rest.ends_with("==")) {
    rest.remove_suffix(2);
  } else if (rest.ends_with("=")) {
    rest.remove_suffix(1);
  }
  // Attachments reach tens of megabytes: one table look-up and a plain store per symbol.
  std::string symbols(rest.size() + 3, '\0');
  char* out_symbol = symbols.data();
  const unsigned char* table = kSymbols.data();
  for (const char *p = rest.data(), *end = p + rest.size(); p != end; ++p) {
    const unsigned char kind = table[static_cast<unsigned char>(*p)];
    if (kind == skipped) continue;
    if (kind == bad) return std::nullopt;
    *out_symbol++ = *p;
  }
  symbols.resize(static_cast<std::size_t>(out_symbol - symbols.data()));
  std::size_t tail = symbols.size() % 4;
  if (tail == 1) return std::nullopt;
  std::size_t out_len = symbols.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1);
  if (symbols.empty()) return std::string();
  // OpenSSL decodes whole padded quads; the clean symbols are re-padded for it, and its
  // check of the leftover bits does not apply to a final partial group it sees as padding.
  symbols.append((4 - tail) % 4, '=');
  std::string out(symbols.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(symbols.data()), static_cast<int>(symbols.size()));
  if (n < 0) return std::nullopt;
  out.resize(out_len);
  return out;
}

void base64_encode_into(std::string_view bytes, std::string& out) {
  out.resize((bytes.size() + 2) / 3 * 4 + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_into(bytes, out);
  return out;
}

}  // namespace pellakin::crypto
