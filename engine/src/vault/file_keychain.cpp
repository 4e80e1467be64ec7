#include "engine/src/vault/file_keychain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/core/hex.hpp"
#include "base/core/random.hpp"
#include "base/crypto/hmac.hpp"
#include "base/crypto/sha256.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "base/fs/write_all.hpp"
#include "base/json/json.hpp"
#include "engine/src/vault/keychain_errors.hpp"

namespace pellakin::vault {
namespace {

constexpr const char* unreadable_reason = "keychain.bin cannot be read with this master key";

std::string derive(std::string_view master_key, std::string_view label) {
  return crypto::digest_bytes(crypto::hmac_sha256(master_key, label));
}

// XORs the buffer in place with the keystream of (key, iv), block counter from 0.
void keystream_xor(std::string_view enc_key, std::string_view iv, std::string& buffer) {
  std::string message(iv);
  message.resize(iv.size() + 8);
  for (std::size_t offset = 0, block = 0; offset < buffer.size(); offset += 32, ++block) {
    for (int b = 0; b < 8; ++b) {
      message[iv.size() + b] = static_cast<char>((static_cast<uint64_t>(block) >> (56 - 8 * b)) & 0xff);
    }
    auto stream = crypto::hmac_sha256(enc_key, message);
    for (std::size_t i = 0; i < 32 && offset + i < buffer.size(); ++i) {
      buffer[offset + i] = static_cast<char>(static_cast<uint8_t>(buffer[offset + i]) ^ stream[i]);
    }
  }
}

// Decides only after every byte pair has been looked at.
bool tags_equal(std::string_view a, const crypto::Digest& b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (std::size_t i = 0; i < b.size(); ++i) diff |= static_cast<uint8_t>(a[i]) ^ b[i];
  return diff == 0;
}

// A JSON object whose values are all strings; a repeated name keeps its last value, so the
// strict reader (which refuses repeats) is not used here.
std::optional<SecretMap> parse_plaintext(const std::string& plaintext) {
  auto value = json::parse_lenient(plaintext);
  if (!value || !value->is_object()) return std::nullopt;
  SecretMap out;
  for (auto& [name, v] : value->items()) {
    if (!v.is_string()) return std::nullopt;
    out[name] = v.get<std::string>();
  }
  return out;
}

bool read_exact(const char* path, std::string& out, std::size_t n) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd.get(), out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

std::string encode_keychain_file(const SecretMap& secrets, std::string_view master_key, std::string_view iv) {
  Json object = Json::object();
  for (const auto& [name, value] : secrets) object[name] = value;
  std::string body = json::write_sorted(object);
  keystream_xor(derive(master_key, kKeychainEncLabel), iv, body);
  std::string out;
  out.reserve(kKeychainOverhead + body.size());
  out.append(kKeychainMagic).append(kKeychainVersion).append(iv).append(body);
  auto tag = crypto::hmac_sha256(derive(master_key, kKeychainMacLabel), out);
  out.append(crypto::digest_bytes(tag));
  return out;
}

std::optional<SecretMap> decode_keychain_file(std::string_view bytes, std::string_view master_key) {
  if (bytes.size() < kKeychainOverhead) return std::nullopt;
  if (bytes.substr(0, 4) != kKeychainMagic || bytes.substr(4, 2) != kKeychainVersion) return std::nullopt;
  std::string_view signed_part = bytes.substr(0, bytes.size() - kKeychainTagBytes);
  std::string_view stored_tag = bytes.substr(bytes.size() - kKeychainTagBytes);
  auto tag = crypto::hmac_sha256(derive(master_key, kKeychainMacLabel), signed_part);
  if (!tags_equal(stored_tag, tag)) return std::nullopt;
  std::string_view iv = bytes.substr(6, kKeychainIvBytes);
  std::string plaintext(signed_part.substr(6 + kKeychainIvBytes));
  keystream_xor(derive(master_key, kKeychainEncLabel), iv, plaintext);
  return parse_plaintext(plaintext);
}

std::string new_keychain_iv() {
  std::string iv;
  if (read_exact("/dev/urandom", iv, kKeychainIvBytes)) return iv;
  return *hex_decode(uuid_v4_simple());
}

namespace {

// The lock file beside the store's file, held until the descriptor goes; none when it cannot be
// opened or locked.
UniqueFd hold_change_lock(const std::filesystem::path& file) {
  const auto path = file.parent_path() / kKeychainLockFileName;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd && !flock_waiting(fd.get(), LOCK_EX)) fd.reset();
  return fd;
}

}  // namespace

FileKeychain::FileKeychain(std::filesystem::path file, std::string master_key)
    : file_(std::move(file)), master_key_(std::move(master_key)) {}

std::optional<SecretMap> FileKeychain::read_map() const {
  auto bytes = fs::read_file_if_exists(file_);
  if (!bytes) return std::nullopt;
  if (!*bytes) return SecretMap{};
  return decode_keychain_file(**bytes, master_key_);
}

bool FileKeychain::write_map(const SecretMap& secrets) const {
  std::string bytes = encode_keychain_file(secrets, master_key_, new_keychain_iv());
  std::filesystem::path tmp = file_;
  tmp += "." + uuid_v4_simple() + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  bool written = fs::write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  bool closed = ::close(fd.release()) == 0;
  if (!written || !closed || ::rename(tmp.c_str(), file_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool FileKeychain::file_unreadable() const {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return false;
  return !read_map().has_value();
}

core::SecretStoreStatus FileKeychain::status() {
  if (file_unreadable()) return {"file", false, std::string(unreadable_reason)};
  return {"file", true, std::nullopt};
}

Status FileKeychain::set(const std::string& name, const std::string& value) {
  std::lock_guard guard(lock_);
  const UniqueFd held = hold_change_lock(file_);
  if (!held) return fail(kKeychainWriteError);
  auto secrets = read_map();
  if (!secrets) return fail(kKeychainWriteError);
  (*secrets)[name] = value;
  if (!write_map(*secrets)) return fail(kKeychainWriteError);
  return {};
}

Result<std::optional<std::string>> FileKeychain::get(const std::string& name) {
  std::lock_guard guard(lock_);
  auto secrets = read_map();
  if (!secrets) return fail(kKeychainReadError);
  auto it = secrets->find(name);
  if (it == secrets->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status FileKeychain::remove(const std::string& name) {
  std::lock_guard guard(lock_);
  const UniqueFd held = hold_change_lock(file_);
  if (!held) return fail(kKeychainWriteError);
  auto secrets = read_map();
  if (!secrets) return fail(kKeychainWriteError);
  secrets->erase(name);
  if (!write_map(*secrets)) return fail(kKeychainWriteError);
  return {};
}

Result<std::shared_ptr<FileKeychain>> file_keychain_open(const std::filesystem::path& data_dir,
                                                         const std::string& key_text) {
  if (key_text.size() < 16) return failf("{} must be at least 16 characters", kMasterKeyVariable);
  auto file = data_dir / kKeychainFileName;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) ::chmod(file.c_str(), 0600);
  return std::make_shared<FileKeychain>(std::move(file), key_text);
}

}  // namespace pellakin::vault
