#include "engine/src/computer/decision_key.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/core/option_words.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/computer/decision_state.hpp"
#include "engine/src/rt/usage_reason.hpp"
#include "engine/src/vault/choose_keychain.hpp"

namespace pellakin::computer {
namespace {

constexpr const char* usage = "usage: pellakin decisions-set-key [--data-dir PATH]  (the key is read from stdin)";
// Far past any key: a longer input fails the key check all the same.
constexpr std::size_t max_input = 64 * 1024;

void error_line(std::string_view text) { std::fprintf(stderr, "error: %.*s\n", static_cast<int>(text.size()), text.data()); }

struct KeyOptions {
  std::optional<std::string> data_dir;
  bool help = false;
};

Result<KeyOptions> read_options(const std::vector<std::string>& args) {
  KeyOptions out;
  std::optional<std::string>& data_dir = out.data_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    OptionWord option = read_option_word(args, i);
    if (option.help) return KeyOptions{.help = true};
    if (option.name != "--data-dir") return failf("Unknown argument\n{}\n{}", usage, rt::unexpected_word(option.name));
    if (!option.value) return failf("--data-dir needs a value\n{}", usage);
    std::string value = std::move(*option.value);
    if (value.empty()) return fail("--data-dir must not be empty");
    data_dir = value;
  }
  return out;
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

}  // namespace

int decisions_set_key_cli(const std::vector<std::string>& args) {
  auto options = read_options(args);
  if (!options) {
    error_line(options.error());
    return 2;
  }
  if (options->help) {
    std::printf("%s\n", usage);
    return 0;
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
  std::optional<std::filesystem::path> folder;
  if (options->data_dir) folder = std::filesystem::path(*options->data_dir);
  // One line says why the key cannot be stored: the store's own reason, never a second,
  // vaguer line after it.
  auto chosen = vault::open_management_store(folder);
  if (auto refusal = chosen.refusal()) {
    error_line(*refusal);
    return 1;
  }
  if (!chosen.store->set(std::string(decision_key_item), *key)) {
    error_line("Could not write to the keychain");
    return 1;
  }
  std::puts("ok");
  return 0;
}

}  // namespace pellakin::computer
