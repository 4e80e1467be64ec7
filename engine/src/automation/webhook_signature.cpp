#include "engine/src/automation/webhook_signature.hpp"

#include "base/core/hex.hpp"
#include "base/crypto/base64.hpp"
#include "base/crypto/compare.hpp"
#include "base/crypto/hmac.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::automation {
namespace {

constexpr std::string_view kSignatureRefused = "Missing or invalid signature";
constexpr std::string_view kStandardSecretPrefix = "whsec_";

std::string_view signature_digest_bytes(const crypto::Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Nothing when the signature holds; else its 401.
std::optional<AutomationReply> check_standard_signature(const SignatureHeaders& h, std::string_view secret,
                                                        std::string_view body, int64_t now_s) {
  if (!h.standard_id || !h.standard_timestamp) return reply_json_error(401, kSignatureRefused);
  const std::string key = standard_signing_key(secret);
  std::string message = *h.standard_id + "." + *h.standard_timestamp + ".";
  message.append(body);
  const std::string expected(signature_digest_bytes(crypto::hmac_sha256(key, message)));
  bool matched = false;
  std::string_view pieces = *h.standard_signature;
  for (std::size_t start = 0;;) {
    std::size_t space = pieces.find(' ', start);
    std::string_view piece = pieces.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (piece.size() >= 3 && piece.starts_with("v1,")) {
      if (auto decoded = crypto::base64_decode(piece.substr(3))) matched = crypto::constant_time_eq(*decoded, expected) || matched;
    }
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (!matched) return reply_json_error(401, kSignatureRefused);
  if (!crypto::timestamp_is_fresh(*h.standard_timestamp, now_s)) return reply_json_error(401, "Stale signature");
  return std::nullopt;
}

std::optional<AutomationReply> check_own_signature(const SignatureHeaders& h, std::string_view secret,
                                                   std::string_view body, int64_t now_s) {
  std::string message;
  if (h.own_timestamp) message = *h.own_timestamp + ".";
  message.append(body);
  const std::string expected = hex_lower(signature_digest_bytes(crypto::hmac_sha256(secret, message)));
  std::string presented;
  if (h.own_signature && h.own_signature->size() >= 7 && h.own_signature->starts_with("sha256=")) {
    presented = text::ascii_lower(std::string_view(*h.own_signature).substr(7));
  }
  if (!crypto::constant_time_eq(expected, presented)) return reply_json_error(401, kSignatureRefused);
  if (h.own_timestamp && !crypto::timestamp_is_fresh(*h.own_timestamp, now_s)) {
    return reply_json_error(401, "Stale signature");
  }
  return std::nullopt;
}

}  // namespace

std::string standard_signing_key(std::string_view secret) {
  if (secret.size() > 5 && secret.starts_with(kStandardSecretPrefix)) {
    if (auto decoded = crypto::base64_decode(secret.substr(kStandardSecretPrefix.size()))) return std::move(*decoded);
  }
  return std::string(secret);
}

std::optional<AutomationReply> check_webhook_signature(const SignatureHeaders& headers, std::string_view secret,
                                                       std::string_view body, int64_t now_s) {
  return headers.standard_signature ? check_standard_signature(headers, secret, body, now_s)
                                    : check_own_signature(headers, secret, body, now_s);
}

}  // namespace pellakin::automation
