#pragma once
// A support document the user can share: version, platform, installed agent programs, table
// sizes, providers in use and the error log's last lines, with secrets and paths cut out.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::provider_admin {

// The last 40 lines of the last 8 KiB of "error.log" in the data folder, redacted and with every
// path word cut to its last component; empty when the file cannot be read.
std::vector<std::string> read_error_log_tail(const std::filesystem::path& data_dir);

// "(/a/b/notes.txt:12)," -> "(…/notes.txt:12),"; words that are no absolute path stay as they are.
std::string shorten_path_word(std::string_view word);

// The pretty JSON document, keys in byte order at every level.
Result<std::string> export_diagnostics_body(core::Core& core);

rt::Task<dispatch::CommandReply> export_diagnostics_command(dispatch::CommandContext ctx, dispatch::Args);

}  // namespace pellakin::provider_admin
