#include "engine/src/platform/keychain.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/core/hex.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::platform {
namespace {

constexpr const char* read_error = "Could not read from the keychain";
constexpr const char* write_error = "Could not write to the keychain";

// Ours, and nobody else may read or change what is in it.
bool private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// Creates the folder 0700; one of ours that others may look into is closed first.
bool ensure_folder(const std::filesystem::path& folder) {
  if (!fs::create_dirs(folder, 0700)) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077)) {
    ::chmod(folder.c_str(), 0700);
  }
  return private_folder(folder);
}

// Holds the keychain's lock file locked (shared to read, exclusive to change).
class KeychainLock {
 public:
  KeychainLock(const std::filesystem::path& folder, bool exclusive) {
    int fd = ::open((folder / "login-keychain.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    fd_.reset(fd);
    held_ = flock_waiting(fd, exclusive ? LOCK_EX : LOCK_SH);
  }
  bool held() const { return held_; }

 private:
  UniqueFd fd_;
  bool held_ = false;
};

std::filesystem::path items_file(const std::filesystem::path& folder) { return folder / "login-keychain.json"; }

// {service: {account: hex of the secret}}; an unreadable file is an error, never overwritten.
Result<Json> load(const std::filesystem::path& folder) {
  auto text = fs::read_file_if_exists(items_file(folder));
  if (!text) return fail(read_error);
  if (!*text) return Json::object();
  auto items = json::parse(**text);
  if (!items || !items->is_object()) return fail(read_error);
  return std::move(*items);
}

}  // namespace

FileKeychain::FileKeychain(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

bool FileKeychain::available() const { return folder_ && ensure_folder(*folder_); }

Result<std::optional<std::string>> FileKeychain::find(std::string_view service, std::string_view account) const {
  if (!available()) return fail(read_error);
  KeychainLock lock(*folder_, false);
  if (!lock.held()) return fail(read_error);
  auto items = load(*folder_);
  if (!items) return std::unexpected(items.error());
  auto s = items->find(std::string(service));
  if (s == items->end() || !s->is_object()) return std::optional<std::string>();
  auto a = s->find(std::string(account));
  if (a == s->end()) return std::optional<std::string>();
  if (!a->is_string()) return fail(read_error);
  auto secret = hex_decode(a->get_ref<const std::string&>());
  if (!secret) return fail(read_error);
  return std::optional<std::string>(std::move(*secret));
}

Status FileKeychain::store(std::string_view service, std::string_view account, std::string_view secret) {
  if (!available()) return fail(write_error);
  KeychainLock lock(*folder_, true);
  if (!lock.held()) return fail(write_error);
  auto items = load(*folder_);
  if (!items) return fail(write_error);
  auto& entries = (*items)[std::string(service)];
  if (!entries.is_object()) entries = Json::object();
  entries[std::string(account)] = hex_lower(secret);
  if (!fs::write_file_atomic(items_file(*folder_), json::write_sorted(*items), 0600)) return fail(write_error);
  return {};
}

Status FileKeychain::remove(std::string_view service, std::string_view account) {
  if (!available()) return fail(write_error);
  KeychainLock lock(*folder_, true);
  if (!lock.held()) return fail(write_error);
  auto items = load(*folder_);
  if (!items) return fail(write_error);
  auto s = items->find(std::string(service));
  if (s == items->end() || !s->is_object() || !s->contains(std::string(account))) return {};
  s->erase(std::string(account));
  if (s->empty()) items->erase(std::string(service));
  if (!fs::write_file_atomic(items_file(*folder_), json::write_sorted(*items), 0600)) return fail(write_error);
  return {};
}

Status check_vault_service_name(std::string_view name) {
  auto ok = [](char c, bool first) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || (!first && (c == '.' || c == '_' || c == '-'));
  };
  bool valid = !name.empty() && name.size() <= 64;
  for (std::size_t i = 0; valid && i < name.size(); ++i) valid = ok(name[i], i == 0);
  if (!valid) return fail("the keychain service name must be 1 to 64 letters, digits, '.', '_' or '-'");
  return {};
}

namespace {

// The name chosen for this process; settled by the first setter or the first reader.
struct ChosenService {
  std::mutex lock;
  std::optional<std::string> name;
};
ChosenService& chosen_service() {
  static ChosenService* chosen = new ChosenService();
  return *chosen;
}

std::string service_name_from_env() {
  const char* raw = std::getenv("PELLAKIN_VAULT_SERVICE");
  if (!raw || !text::is_valid_utf8(raw)) return "pellakin.vault";
  std::string value(text::trim(raw));
  if (value.empty()) return "pellakin.vault";
  if (auto ok = check_vault_service_name(value); !ok) {
    std::fprintf(stderr, "error: PELLAKIN_VAULT_SERVICE: %s\n", ok.error().c_str());
    return "pellakin.invalid-service";
  }
  return value;
}

}  // namespace

Status set_vault_service_name(std::string_view name) {
  if (auto ok = check_vault_service_name(name); !ok) return ok;
  auto& chosen = chosen_service();
  std::lock_guard lock(chosen.lock);
  if (chosen.name && *chosen.name != name) return fail("the keychain service was already chosen");
  chosen.name = std::string(name);
  return {};
}

const std::string& vault_service_name() {
  auto& chosen = chosen_service();
  std::lock_guard lock(chosen.lock);
  // Never replaced once set, so the reference stays good.
  if (!chosen.name) chosen.name = service_name_from_env();
  return *chosen.name;
}

}  // namespace pellakin::platform
