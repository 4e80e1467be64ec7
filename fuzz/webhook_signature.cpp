// Fuzzes the signature check of a webhook delivery. The input holds the six header values, the
// secret and the body, cut at NUL bytes; the first byte says which headers came. Whatever they
// hold, a refusal is a 401; a delivery signed right now with the secret, in either scheme, is
// accepted, and the same delivery with its body changed or signed long ago is refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/hex.hpp"
#include "base/crypto/base64.hpp"
#include "base/crypto/hmac.hpp"
#include "engine/src/automation/webhook_signature.hpp"
#include "fuzz/fuzz_check.hpp"

using pellakin::fuzzing::fuzz_check;

namespace {
constexpr int64_t kWebhookFuzzNow = 1'760'000'000;

std::string webhook_fuzz_mac(std::string_view key, std::string_view message) {
  auto digest = pellakin::crypto::hmac_sha256(key, message);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

bool webhook_fuzz_accepted(const pellakin::automation::SignatureHeaders& h, std::string_view secret,
                           std::string_view body) {
  auto refused = pellakin::automation::check_webhook_signature(h, secret, body, kWebhookFuzzNow);
  fuzz_check(!refused || refused->status == 401);
  return !refused;
}
}  // namespace

PELLAKIN_FUZZ_TARGET(webhook_signature) {
  using namespace pellakin;
  using namespace pellakin::automation;
  if (size == 0) return 0;
  const uint8_t present = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> parts;
  for (int i = 0; i < 7; ++i) {
    std::size_t cut = in.find('\0');
    parts.emplace_back(in.substr(0, cut));
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }
  const std::string& secret = parts[6];
  const std::string body(in);

  // The headers as they came.
  SignatureHeaders given;
  std::optional<std::string>* slots[] = {&given.own_signature, &given.own_timestamp, &given.own_delivery,
                                         &given.standard_id, &given.standard_timestamp, &given.standard_signature};
  for (int i = 0; i < 6; ++i)
    if (present & (1u << i)) *slots[i] = parts[i];
  (void)webhook_fuzz_accepted(given, secret, body);

  const std::string now = std::to_string(kWebhookFuzzNow);
  const std::string long_ago = std::to_string(kWebhookFuzzNow - 3600);
  std::string changed = body;
  if (changed.empty()) changed = "x";
  else changed[changed.size() / 2] ^= 0x20;

  // The engine's own scheme, with and without a timestamp; upper-case hex reads the same.
  SignatureHeaders own;
  own.own_timestamp = now;
  own.own_signature = "sha256=" + hex_lower(webhook_fuzz_mac(secret, now + "." + body));
  fuzz_check(webhook_fuzz_accepted(own, secret, body));
  fuzz_check(!webhook_fuzz_accepted(own, secret, changed));
  SignatureHeaders own_upper = own;
  for (char& c : *own_upper.own_signature)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  own_upper.own_signature->replace(0, 7, "sha256=");
  fuzz_check(webhook_fuzz_accepted(own_upper, secret, body));
  SignatureHeaders own_old = own;
  own_old.own_timestamp = long_ago;
  own_old.own_signature = "sha256=" + hex_lower(webhook_fuzz_mac(secret, long_ago + "." + body));
  fuzz_check(!webhook_fuzz_accepted(own_old, secret, body));
  SignatureHeaders own_bare;
  own_bare.own_signature = "sha256=" + hex_lower(webhook_fuzz_mac(secret, body));
  fuzz_check(webhook_fuzz_accepted(own_bare, secret, body));

  // The standard scheme, its right piece among whatever other pieces the input gave.
  SignatureHeaders standard;
  standard.standard_id = parts[3];
  standard.standard_timestamp = now;
  const std::string key = standard_signing_key(secret);
  const std::string piece = "v1," + crypto::base64_encode(webhook_fuzz_mac(key, parts[3] + "." + now + "." + body));
  standard.standard_signature = parts[5].empty() ? piece : parts[5] + " " + piece;
  fuzz_check(webhook_fuzz_accepted(standard, secret, body));
  fuzz_check(!webhook_fuzz_accepted(standard, secret, changed));
  SignatureHeaders standard_old = standard;
  standard_old.standard_timestamp = long_ago;
  standard_old.standard_signature =
      "v1," + crypto::base64_encode(webhook_fuzz_mac(key, parts[3] + "." + long_ago + "." + body));
  fuzz_check(!webhook_fuzz_accepted(standard_old, secret, body));
  return 0;
}
