#pragma once
// What a one-shot host command (`pellakin serve agents|mcp|vault|automation|pair|...`) runs
// on: the data folder's database opened the way `serve` opens it, the remaining arguments, and
// for the management commands a context of secret store, standard input and environment.
// Host commands take no lock on the folder; a running server may share the database file.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/secret_store.hpp"

namespace pellakin::serve {

// The store of commands that need none: nothing stored, reading finds nothing.
class NoSecretStore final : public core::SecretStore {
 public:
  core::SecretStoreStatus status() override { return {"none", false, std::nullopt}; }
  Status set(const std::string&, const std::string&) override { return fail("No keychain available"); }
  Result<std::optional<std::string>> get(const std::string&) override { return std::optional<std::string>(); }
  Status remove(const std::string&) override { return fail("No keychain available"); }
};

struct OpenedData {
  sqlite::Database db;
  std::filesystem::path data_dir;
  std::vector<std::string> args;  // in order, every data-folder option and its value removed
  std::vector<std::filesystem::path> made_folders;  // the folders the opening made, the data folder first
};

// The data-folder option at args[i]: "--data-dir PATH" (i then moved onto PATH) or
// "--data-dir=PATH". Nothing when args[i] is another argument; "--data-dir needs a value" when
// PATH is missing.
std::optional<Result<std::string>> data_dir_option(const std::vector<std::string>& args, std::size_t& i);

// Takes the data folder from "--data-dir PATH" / "--data-dir=PATH" (the last one counts) or the
// default folder, creates it 0700, opens (creating 0600 and migrating) its database and keeps
// the write-ahead log when the connection closes. On failure the message is on standard error
// and the result is the exit status: 2 for "--data-dir needs a value", else 1. The argument
// after one of `value_options` ("--NAME" without "=") is that option's value and stays in the
// list whatever it reads, "--data-dir" too.
std::variant<OpenedData, int> open_data_for_cli(const std::vector<std::string>& args,
                                                std::span<const std::string_view> value_options = {});

// After a command that answered with its usage and wrote nothing (its database closed): the
// database and the folders the opening made are removed again, so a mistyped command or a
// request for help leaves the home as it found it. A folder that holds anything else stays.
void undo_unused_data_folder(const OpenedData& data);

// Standard input to its end, at most `max` bytes.
Result<std::string> read_all_stdin(std::size_t max);

struct HostContext {
  std::string data_dir;
  std::shared_ptr<core::SecretStore> secrets;
  // Why `secrets` cannot be used, in one line (vault::ManagementStore's refusal), asked only
  // once a command met the store's plain "No keychain available", which is told in it instead.
  std::function<std::optional<std::string>()> store_refusal;
  // Reads standard input to its end, at most `max` bytes.
  std::function<Result<std::string>(std::size_t max)> read_stdin;
  // A process environment variable; nothing when unset or not UTF-8.
  std::function<std::optional<std::string>(const std::string& name)> env;
  bool stdin_is_terminal = false;
};

// The context of a management command run by this process: `vault set`, `vault remove`, `mcp
// add` and `mcp remove` get the data folder's real store (a failed opening leaves an unavailable
// store and its reason, written only when the command needs the store), every other command a
// NoSecretStore.
HostContext process_host_context(const OpenedData& data, std::string_view word);
// The data folder's store for `ctx` (what `vault set` gets; `tunnel token` asks for it too).
void open_context_store(HostContext& ctx, const OpenedData& data);

// `outcome`, a refusal of the store ("No keychain available") told in the store's own reason.
Result<std::string> with_store_reason(Result<std::string> outcome, const HostContext& ctx);

// Success: the text and a newline on standard output, 0. The usage text exactly, or its
// `rt::usage_refusal` with one line: on standard error without a prefix, 2. Any other error: "error: {}" on
// standard error, 1.
int print_host_outcome(const Result<std::string>& outcome, std::string_view usage);

}  // namespace pellakin::serve
