#include "engine/src/vault/keychain_store.hpp"

#include <atomic>

#include "base/core/hex.hpp"
#include "base/fs/file_info.hpp"
#include "base/process/lookup.hpp"
#include "base/text/whole_integer.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/platform/keychain.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/vault/keychain_errors.hpp"
#include "engine/src/vault/tool_run.hpp"

namespace pellakin::vault {
namespace {

constexpr std::string_view hex_prefix = "pkhex:";
constexpr std::string_view parts_prefix = "pkparts:";
constexpr auto tool_limit = std::chrono::seconds(10);

// Script lines and tool arguments carry the account unquoted: only names made of letters,
// digits, ".", "_" and "-" ever get that far.
bool safe_account(std::string_view account) {
  if (account.empty() || account.size() > 128) return false;
  for (char c : account) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string part_account(std::string_view name, uint64_t i) { return std::string(name) + ".part" + std::to_string(i); }

std::string strip_one_line_feed(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class SecurityTool final : public KeychainTool {
 public:
  SecurityTool(std::string path, std::string service, std::string search_path)
      : path_(std::move(path)), service_(std::move(service)), search_path_(std::move(search_path)) {}

  bool present() const override { return fs::tool_file_executable(path_); }
  std::string kind() const override { return "macos-keychain"; }
  Status answers() override { return {}; }

  Result<std::optional<std::string>> find(const std::string& account) override {
    auto out = run_tool({.program = path_,
                         .args = {"find-generic-password", "-s", service_, "-a", account, "-w"},
                         .path = search_path_,
                         .limit = tool_limit});
    if (!out) return fail(kKeychainReadError);
    if (!out->success) return std::optional<std::string>();
    return std::optional(strip_one_line_feed(text::lossy_utf8(out->out)));
  }

  Status apply(const std::vector<KeychainWrite>& writes) override {
    auto out = run_tool({.program = path_,
                         .args = {"-i"},
                         .input = security_script(service_, writes),
                         .path = search_path_,
                         .limit = tool_limit});
    if (!out) return fail(kKeychainWriteError);
    return {};
  }

 private:
  std::string path_, service_, search_path_;
};

class SecretTool final : public KeychainTool {
 public:
  SecretTool(std::string path, std::string service, std::string search_path)
      : path_(std::move(path)), service_(std::move(service)), search_path_(std::move(search_path)) {}

  bool present() const override { return fs::tool_file_executable(path_); }
  std::string kind() const override { return "secret-service"; }

  // Asked until it answered once: a session bus that comes later is found then.
  Status answers() override {
    if (answered_.load()) return {};
    auto out = run_tool({.program = path_,
                         .args = {"lookup", "service", service_, "account", "pellakin-probe"},
                         .path = search_path_,
                         .limit = tool_limit});
    if (!out) return fail("The Secret Service did not answer");
    auto said = std::string(text::trim(out->err));
    if (!out->success && !said.empty()) {
      said = said.substr(0, said.find('\n'));
      return fail("The Secret Service did not answer: " + said);
    }
    answered_.store(true);
    return {};
  }

  Result<std::optional<std::string>> find(const std::string& account) override {
    auto out = run_tool({.program = path_,
                         .args = {"lookup", "service", service_, "account", account},
                         .path = search_path_,
                         .limit = tool_limit});
    if (!out) return fail(kKeychainReadError);
    // A missing item fails silently; a Secret Service that cannot be reached says why.
    if (!out->success && !text::trim(out->err).empty()) return fail(kKeychainReadError);
    if (!out->success) return std::optional<std::string>();
    return std::optional(strip_one_line_feed(text::lossy_utf8(out->out)));
  }

  Status apply(const std::vector<KeychainWrite>& writes) override {
    for (const auto& w : writes) {
      ToolRun run{.program = path_, .path = search_path_, .limit = tool_limit};
      if (w.kind == KeychainWrite::Kind::add) {
        run.args = {"store", "--label=" + service_ + " " + w.account, "service", service_, "account", w.account};
        run.input = w.text;
      } else {
        run.args = {"clear", "service", service_, "account", w.account};
      }
      if (!run_tool(run)) return fail(kKeychainWriteError);
    }
    return {};
  }

 private:
  std::string path_, service_, search_path_;
  std::atomic<bool> answered_ = false;
};

// Secret-tool where the system keeps it; never from a search path others can put tools on.
std::optional<std::string> system_secret_tool() {
  return process::find_executable("secret-tool", "/usr/bin:/bin:/usr/local/bin");
}

}  // namespace

std::shared_ptr<KeychainTool> security_tool(std::string path, std::string service, std::string search_path) {
  return std::make_shared<SecurityTool>(std::move(path), std::move(service), std::move(search_path));
}

std::shared_ptr<KeychainTool> secret_tool(std::string path, std::string service, std::string search_path) {
  return std::make_shared<SecretTool>(std::move(path), std::move(service), std::move(search_path));
}

std::string security_script(const std::string& service, const std::vector<KeychainWrite>& writes) {
  std::string script;
  for (const auto& w : writes) {
    if (w.kind == KeychainWrite::Kind::add) {
      script += "add-generic-password -U -s " + service + " -a " + w.account + " -X " + hex_lower(w.text) + "\n";
    } else {
      script += "delete-generic-password -s " + service + " -a " + w.account + "\n";
    }
  }
  return script;
}

std::string keychain_stored_text(std::string_view value) {
  bool printable = true;
  for (char c : value) printable = printable && c >= 0x20 && c <= 0x7e;
  if (printable && !value.starts_with(hex_prefix) && !value.starts_with(parts_prefix)) return std::string(value);
  return std::string(hex_prefix) + hex_lower(value);
}

Result<std::string> decode_stored_text(std::string_view text) {
  if (!text.starts_with(hex_prefix)) return std::string(text);
  auto bytes = hex_decode(text.substr(hex_prefix.size()));
  if (!bytes || !text::is_valid_utf8(*bytes)) return fail(kKeychainReadError);
  return std::move(*bytes);
}

uint64_t stored_part_count(std::string_view text) {
  if (!text.starts_with(parts_prefix)) return 0;
  std::string_view digits = text.substr(parts_prefix.size());
  return text::parse_integer<uint64_t>(digits).value_or(0);
}

KeychainStore::KeychainStore(std::shared_ptr<KeychainTool> tool) : tool_(std::move(tool)) {}

core::SecretStoreStatus KeychainStore::status() {
  if (!tool_->present()) return {"none", false, std::string("The security tool was not found")};
  if (auto answered = tool_->answers(); !answered) return {"none", false, answered.error()};
  return {tool_->kind(), true, std::nullopt};
}

Result<std::optional<std::string>> KeychainStore::get(const std::string& name) {
  if (!safe_account(name)) return fail(kKeychainReadError);
  auto head = tool_->find(name);
  if (!head) return std::unexpected(head.error());
  if (!*head) return std::optional<std::string>();
  if (!(*head)->starts_with(parts_prefix)) {
    auto value = decode_stored_text(**head);
    if (!value) return std::unexpected(value.error());
    return std::optional(std::move(*value));
  }
  uint64_t n = stored_part_count(**head);
  std::string joined;
  for (uint64_t i = 0; i < n; ++i) {
    auto part = tool_->find(part_account(name, i));
    if (!part) return std::unexpected(part.error());
    if (!*part) return fail(kKeychainReadError);
    joined += **part;
  }
  auto value = decode_stored_text(joined);
  if (!value) return std::unexpected(value.error());
  return std::optional(std::move(*value));
}

Status KeychainStore::set(const std::string& name, const std::string& value) {
  if (!safe_account(name)) return fail(kKeychainWriteError);
  auto head = tool_->find(name);
  if (!head) return std::unexpected(head.error());
  uint64_t old_parts = *head ? stored_part_count(**head) : 0;

  std::string stored = keychain_stored_text(value);
  uint64_t n = (stored.size() + kKeychainChunkBytes - 1) / kKeychainChunkBytes;
  std::vector<KeychainWrite> writes;
  if (n < 2) {
    writes.push_back({KeychainWrite::Kind::add, name, stored});
  } else {
    for (uint64_t i = 0; i < n; ++i) {
      writes.push_back({KeychainWrite::Kind::add, part_account(name, i), stored.substr(i * kKeychainChunkBytes, kKeychainChunkBytes)});
    }
    writes.push_back({KeychainWrite::Kind::add, name, std::string(parts_prefix) + std::to_string(n)});
  }
  for (uint64_t i = n < 2 ? 0 : n; i < old_parts; ++i) {
    writes.push_back({KeychainWrite::Kind::remove, part_account(name, i), {}});
  }
  if (auto applied = tool_->apply(writes); !applied) return applied;

  auto back = get(name);
  if (!back) return std::unexpected(back.error());
  if (!*back || **back != value) return fail(kKeychainWriteError);
  return {};
}

Status KeychainStore::remove(const std::string& name) {
  if (!safe_account(name)) return fail(kKeychainWriteError);
  auto head = tool_->find(name);
  if (!head) return std::unexpected(head.error());
  uint64_t parts = *head ? stored_part_count(**head) : 0;
  std::vector<KeychainWrite> writes{{KeychainWrite::Kind::remove, name, {}}};
  for (uint64_t i = 0; i < parts; ++i) writes.push_back({KeychainWrite::Kind::remove, part_account(name, i), {}});
  if (auto applied = tool_->apply(writes); !applied) return applied;
  auto again = tool_->find(name);
  if (!again) return std::unexpected(again.error());
  if (*again) return fail(kKeychainWriteError);
  return {};
}

std::shared_ptr<core::SecretStore> new_keychain_store() {
  const std::string& service = platform::vault_service_name();
  const std::string& path = rt::discover_login_path();
  std::shared_ptr<KeychainTool> tool;
  if (fs::tool_file_executable(std::string(kSecurityToolPath))) {
    tool = security_tool(std::string(kSecurityToolPath), service, path);
  } else if (auto found = system_secret_tool()) {
    tool = secret_tool(*found, service, path);
  } else {
    tool = security_tool(std::string(kSecurityToolPath), service, path);
  }
  return std::make_shared<KeychainStore>(std::move(tool));
}

}  // namespace pellakin::vault
