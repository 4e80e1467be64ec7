#pragma once
// The management commands of `pellakin serve agents|mcp|vault|automation ...`: the agent list,
// outside MCP servers and their grants, vault entries and their grants, and the local
// automation API, each run once against the data folder's database.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/serve/host_context.hpp"

namespace pellakin::serve {

// Every wrong use answers this text (776 bytes, no final newline) and a line saying what was
// wrong (rt::usage_refusal).
extern const std::string_view host_usage_text;

struct HostArgs {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;  // in command-line order
};

// "--name VALUE" and "--name=VALUE" with a name from `allowed`; a value may begin with "-".
Result<HostArgs> parse_host_args(std::span<const std::string> args, std::span<const std::string_view> allowed);
// Nothing, the one value, or the usage refusal when the option was given twice.
Result<std::optional<std::string>> single_option(const HostArgs& parsed, std::string_view name);

// Control characters (below U+0020, U+007F to U+009F) replaced by spaces, for table cells.
std::string cell_text(std::string_view text);

// One command (the word and the arguments after it, without the data-folder option): the text
// to print, or the error (the usage refusal for every wrong use).
Result<std::string> host_cli(sqlite::Database& db, const HostContext& ctx, std::string_view word,
                             const std::vector<std::string>& args);

// A program argument (`--arg`) is any text, "--data-dir" too: never taken for the data-folder option.
inline constexpr std::array<std::string_view, 1> kHostCliValueOptions = {"arg"};

// The whole run of `pellakin serve {word} ...` on the opened data: runs the command, prints the
// outcome and returns the exit status (0, 1, or 2 for a wrong command line).
int run_host_cli(std::string_view word, OpenedData& data);

}  // namespace pellakin::serve
