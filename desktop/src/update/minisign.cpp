#include "desktop/src/update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/crypto/base64.hpp"

namespace pellakin::desktop::update {
namespace {

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = trim_line(text.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A file as given, or decoded first when it is the Base64 of one.
std::string file_text(std::string_view text) {
  if (text.find("comment:") != std::string_view::npos) return std::string(text);
  auto decoded = crypto::base64_decode(trim_line(text));
  if (decoded && decoded->find("comment:") != std::string::npos) return *decoded;
  return std::string(text);
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  const auto whole = file_text(text);
  const auto lines = file_lines(whole);
  std::optional<std::string> raw;
  for (auto line : lines) {
    if (line.starts_with("untrusted comment:")) continue;
    raw = crypto::base64_decode(line);
    break;
  }
  if (!raw) return std::unexpected("the public key is not Base64");
  if (raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::unexpected("the public key is not an Ed25519 minisign key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Status verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature) {
  if (!sodium_ready()) return std::unexpected("the signature library did not start");
  const auto whole = file_text(signature);
  const auto lines = file_lines(whole);
  // untrusted comment, signature, trusted comment, global signature
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return std::unexpected("the signature is not a minisign signature");
  auto sig = crypto::base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return std::unexpected("the signature is not a minisign signature");
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return std::unexpected("the signature algorithm is not supported");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return std::unexpected("the signature was made with another key");
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t message_size = data.size();
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), message, message_size, nullptr, 0);
    message = digest.data();
    message_size = digest.size();
  }
  if (crypto_sign_verify_detached(sig_bytes, message, message_size, key.public_key.data()) != 0)
    return std::unexpected("the signature does not match the file");

  const auto comment = lines[2].substr(std::strlen("trusted comment: "));
  auto global = crypto::base64_decode(lines[3]);
  if (!global || global->size() != 64) return std::unexpected("the signature's comment signature is malformed");
  std::string signed_comment(sig->data() + 10, 64);
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.public_key.data()) != 0)
    return std::unexpected("the signature's trusted comment does not match");
  return {};
}

}  // namespace pellakin::desktop::update
