#pragma once
// The file back-end of the secret store: every value in one encrypted, authenticated file,
// "keychain.bin" in the data folder, readable only with the master key settled at start-up.
//
// Layout: "PKKC", "1\n", a 16-byte IV, the ciphertext of the compact JSON map (keys in byte
// order), and an HMAC-SHA-256 tag over everything before it. The keystream is HMAC-SHA-256 of
// IV || counter (64-bit big-endian) under the encryption key; both keys are derived from the
// master key with the two labels below. Changing a label makes every existing file unreadable.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/core/secret_store.hpp"

namespace pellakin::vault {

inline constexpr std::string_view kKeychainFileName = "keychain.bin";
// Held (flock) by every change of the file, in any process: a change reads and rewrites the whole
// map, so two at once from two processes (a `serve vault set` beside a running engine) would
// lose one of them.
inline constexpr std::string_view kKeychainLockFileName = "keychain.bin.lock";
inline constexpr std::string_view kKeychainMagic = "PKKC";
inline constexpr std::string_view kKeychainVersion = "1\n";
inline constexpr std::size_t kKeychainIvBytes = 16;
inline constexpr std::size_t kKeychainTagBytes = 32;
// Magic, version, IV and tag around the ciphertext.
inline constexpr std::size_t kKeychainOverhead = 4 + 2 + kKeychainIvBytes + kKeychainTagBytes;

// The key-derivation labels (21 ASCII bytes each). Fixed forever: see above.
inline constexpr std::string_view kKeychainEncLabel = "pellakin-vault-enc-v1";
inline constexpr std::string_view kKeychainMacLabel = "pellakin-vault-mac-v1";

inline constexpr std::string_view kMasterKeyVariable = "PELLAKIN_MASTER_KEY";

// Name to value, in ascending byte order of the names.
using SecretMap = std::map<std::string, std::string>;

// The file bytes of `secrets` under `master_key` with the given 16-byte IV.
std::string encode_keychain_file(const SecretMap& secrets, std::string_view master_key, std::string_view iv);
// The map inside file bytes; nothing when the bytes are too short, not ours, changed, written
// under another key, or do not hold a JSON object of strings.
std::optional<SecretMap> decode_keychain_file(std::string_view bytes, std::string_view master_key);

// 16 bytes from /dev/urandom; the system's entropy source when that cannot be read.
std::string new_keychain_iv();

class FileKeychain final : public core::SecretStore {
 public:
  FileKeychain(std::filesystem::path file, std::string master_key);

  core::SecretStoreStatus status() override;
  Status set(const std::string& name, const std::string& value) override;
  Result<std::optional<std::string>> get(const std::string& name) override;
  Status remove(const std::string& name) override;

  // The file exists and cannot be read with this key.
  bool file_unreadable() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  // Nothing on any failure; an empty map when there is no file.
  std::optional<SecretMap> read_map() const;
  bool write_map(const SecretMap& secrets) const;

  std::filesystem::path file_;
  std::string master_key_;
  // Held for the whole of each set, get and remove; a change also holds the lock file.
  std::mutex lock_;
};

// The store of `data_dir` under `key_text`; fails with "PELLAKIN_MASTER_KEY must be at least 16
// characters" for a shorter key. An existing file is set to 0600; it is not read here.
Result<std::shared_ptr<FileKeychain>> file_keychain_open(const std::filesystem::path& data_dir,
                                                         const std::string& key_text);

}  // namespace pellakin::vault
