#include "engine/src/vault/choose_keychain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/core/hex.hpp"
#include "base/core/random.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/data_folder.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/vault/file_keychain.hpp"
#include "engine/src/vault/keychain_store.hpp"

namespace pellakin::vault {
namespace {

constexpr const char* key_file_error = "Could not read the keychain key file";

std::optional<std::string> take_variable(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  std::string value(raw);
  ::unsetenv(name);
  return value;
}

// The trimmed text of the key file, its mode set to 0600; nothing when it does not exist.
Result<std::optional<std::string>> read_key_file(const std::filesystem::path& path) {
  auto text = fs::read_file_if_exists(path);
  if (!text) return fail(key_file_error);
  if (!*text) return std::optional<std::string>();
  if (!text::is_valid_utf8(**text)) return fail(key_file_error);
  ::chmod(path.c_str(), 0600);
  return std::optional<std::string>(std::string(text::trim(**text)));
}

std::string new_master_key_bytes() {
  std::string bytes(32, '\0');
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  std::size_t got = 0;
  while (fd.get() >= 0 && got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == bytes.size()) return bytes;
  return *hex_decode(uuid_v4_simple() + uuid_v4_simple());
}

// Creates the key file exclusively: false when it exists already, an error when it
// could not be written whole (a full disk), the file it made taken away again: an empty or cut
// key file left behind would refuse every later start.
Result<bool> create_key_file(const std::filesystem::path& path, const std::string& key) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EEXIST) return false;
    return failf("Could not write {}: {}", path.string(), fs::errno_text(errno));
  }
  auto broke_off = [&](int err) -> Result<bool> {
    fd.reset();
    ::unlink(path.c_str());
    return failf("Could not write {}: {}", path.string(), fs::errno_text(err));
  };
  std::string_view rest(key);
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return broke_off(n < 0 ? errno : ENOSPC);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return broke_off(errno);
  if (::close(fd.release()) != 0) return broke_off(errno);
  return true;
}

Result<std::string> settle_master_key(const std::filesystem::path& data_dir, const std::optional<std::string>& given) {
  if (given) return std::string(text::trim(text::lossy_utf8(*given)));
  auto path = data_dir / kKeyFileName;
  auto existing = read_key_file(path);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);
  std::string key = hex_lower(new_master_key_bytes());
  auto made = create_key_file(path, key);
  if (!made) return std::unexpected(made.error());
  if (*made) {
    ::chmod(path.c_str(), 0600);
    return key;
  }
  // Another engine made it meanwhile: what the file holds is the key.
  auto again = read_key_file(path);
  if (!again || !*again) return fail(key_file_error);
  return std::move(**again);
}

}  // namespace

ProcessSecrets read_and_clear_process_secrets() {
  ProcessSecrets out;
  out.master_key = take_variable("PELLAKIN_MASTER_KEY");
  out.bitwarden_session = take_variable("BW_SESSION");
  // Neither may show up in a log line or a reply.
  rt::register_secrets(out.master_key);
  rt::register_secrets(out.bitwarden_session);
  return out;
}

const ProcessSecrets& process_secrets() {
  static const ProcessSecrets secrets = read_and_clear_process_secrets();
  return secrets;
}

namespace {

Result<std::shared_ptr<FileKeychain>> open_file_store(const std::filesystem::path& data_dir, const KeychainChoice& choice) {
  if (auto ready = core::prepare_data_folder(data_dir); !ready) return std::unexpected(ready.error());
  auto key = settle_master_key(data_dir, choice.master_key);
  if (!key) return std::unexpected(key.error());
  auto store = file_keychain_open(data_dir, *key);
  if (!store) return std::unexpected(store.error());
  return std::shared_ptr<FileKeychain>(std::move(*store));
}

// The chosen store. An unreadable keychain.bin is in the store's status, and with `warn` also on
// standard error.
Result<std::shared_ptr<core::SecretStore>> open_chosen(const std::filesystem::path& data_dir, const KeychainChoice& choice,
                                                       bool warn) {
  std::string kind = choice.keychain.value_or("");
  if (kind.empty() || kind == "system") return new_keychain_store();
  if (kind != "file") return fail("PELLAKIN_KEYCHAIN must be file or system");
  auto store = open_file_store(data_dir, choice);
  if (!store) return std::unexpected(store.error());
  if (warn && (*store)->file_unreadable()) std::fprintf(stderr, "%s\n", std::string(kUnreadableWarning).c_str());
  return std::shared_ptr<core::SecretStore>(std::move(*store));
}

}  // namespace

Result<std::shared_ptr<core::SecretStore>> choose_keychain_with(const std::filesystem::path& data_dir,
                                                                 const KeychainChoice& choice) {
  return open_chosen(data_dir, choice, true);
}

namespace {

KeychainChoice process_choice() {
  KeychainChoice choice;
  if (const char* raw = std::getenv("PELLAKIN_KEYCHAIN"); raw && text::is_valid_utf8(raw)) choice.keychain = raw;
  choice.master_key = process_secrets().master_key;
  return choice;
}

}  // namespace

Result<std::shared_ptr<core::SecretStore>> choose_keychain(const std::filesystem::path& data_dir) {
  return choose_keychain_with(data_dir, process_choice());
}

Result<std::shared_ptr<core::SecretStore>> choose_management_store(const std::optional<std::filesystem::path>& data_dir) {
  auto folder = data_dir ? data_dir : core::default_data_dir();
  if (folder) return open_chosen(*folder, process_choice(), false);
  if (process_choice().keychain == "file") return fail("no data folder: pass --data-dir or set HOME");
  return new_keychain_store();
}

std::string no_keychain_line(const core::SecretStoreStatus& status) {
  std::string line = "No keychain available";
  if (status.reason) line += ": " + *status.reason;
  if (status.backend != "file") line += " (without a desktop session, set PELLAKIN_KEYCHAIN=file here and for the engine)";
  return line;
}

namespace {

// A store whose status is asked of the store below once, at the first question: a one-shot
// command's own check and its refusal line share one look for the Secret Service.
class StatusOnceStore final : public core::SecretStore {
 public:
  explicit StatusOnceStore(std::shared_ptr<core::SecretStore> below) : below_(std::move(below)) {}
  core::SecretStoreStatus status() override {
    std::lock_guard held(mutex_);
    if (!status_) status_ = below_->status();
    return *status_;
  }
  Status set(const std::string& name, const std::string& value) override { return below_->set(name, value); }
  Result<std::optional<std::string>> get(const std::string& name) override { return below_->get(name); }
  Status remove(const std::string& name) override { return below_->remove(name); }

 private:
  std::shared_ptr<core::SecretStore> below_;
  std::mutex mutex_;
  std::optional<core::SecretStoreStatus> status_;
};

}  // namespace

std::optional<std::string> ManagementStore::refusal() const {
  if (choice_error) return choice_error;
  if (auto status = store->status(); !status.available) return no_keychain_line(status);
  return std::nullopt;
}

ManagementStore management_store_of(Result<std::shared_ptr<core::SecretStore>> chosen) {
  if (!chosen)
    return {std::make_shared<core::UnavailableSecretStore>("The keychain file could not be opened"), chosen.error()};
  return {std::make_shared<StatusOnceStore>(std::move(*chosen)), std::nullopt};
}

ManagementStore open_management_store(const std::optional<std::filesystem::path>& data_dir) {
  return management_store_of(choose_management_store(data_dir));
}

}  // namespace pellakin::vault
