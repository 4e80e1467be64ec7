#include "engine/src/computer/decision_key.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/text/utf8.hpp"
#include "engine/src/platform/keychain.hpp"

namespace pellakin::computer {
namespace {

constexpr const char* usage = "usage: pellakin decisions-set-key [--data-dir PATH]  (the key is read from stdin)";
// Far past any key: a longer input fails the key check all the same.
constexpr std::size_t max_input = 64 * 1024;

void error_line(std::string_view text) { std::fprintf(stderr, "error: %.*s\n", static_cast<int>(text.size()), text.data()); }

Result<std::optional<std::string>> read_options(const std::vector<std::string>& args) {
  std::optional<std::string> data_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    if (name.starts_with("--")) {
      if (auto eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name.resize(eq);
      }
    }
    if (name == "-h" || name == "--help") return fail(usage);
    if (name != "--data-dir") return failf("Unknown argument\n{}", usage);
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return failf("--data-dir needs a value\n{}", usage);
    }
    if (value.empty()) return fail("--data-dir must not be empty");
    data_dir = value;
  }
  return data_dir;
}

std::optional<std::string> read_stdin() {
  std::string input;
  char buf[4096];
  while (input.size() <= max_input) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    input.append(buf, static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(input)) return std::nullopt;
  return input;
}

// The store the key goes to. The login keychain serves every data folder; the encrypted file
// store that PELLAKIN_KEYCHAIN=file chooses comes with the vault, so it counts as unavailable.
std::shared_ptr<platform::Keychain> open_key_store() {
  const char* choice = std::getenv("PELLAKIN_KEYCHAIN");
  std::string value = choice && text::is_valid_utf8(choice) ? choice : "";
  if (value.empty() || value == "system") return platform::login_keychain();
  if (value != "file") error_line("PELLAKIN_KEYCHAIN must be file or system");
  return nullptr;
}

}  // namespace

Result<std::string> check_decision_key(std::string_view text) {
  std::string_view key = text::trim(text);
  if (key.empty()) return fail("The key is empty");
  bool printable = key.size() <= 512;
  for (char c : key) printable = printable && c >= 0x21 && c <= 0x7E;
  if (!printable) return fail("The key must be one line of printable ASCII without spaces");
  return std::string(key);
}

int decisions_set_key_cli(const std::vector<std::string>& args) {
  auto options = read_options(args);
  if (!options) {
    error_line(options.error());
    return 2;
  }
  auto input = read_stdin();
  if (!input) {
    error_line("could not read the key from stdin");
    return 1;
  }
  auto key = check_decision_key(*input);
  if (!key) {
    error_line(key.error());
    return 1;
  }
  auto store = open_key_store();
  if (!store || !store->available()) {
    error_line("No keychain available");
    return 1;
  }
  if (!store->store(platform::vault_service_name(), decision_key_item, *key)) {
    error_line("Could not write to the keychain");
    return 1;
  }
  std::puts("ok");
  return 0;
}

}  // namespace pellakin::computer
