#pragma once
// Removing every credential from a copy of the engine database (never the live file): tokens
// and secrets in settings and webhooks, the values of MCP and provider environments and
// headers, secrets in command lines and addresses, paired devices; then VACUUM, so nothing of
// them survives in free pages. The export runs it on its fresh copy, the import on the copy it
// stages.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::xfer {

Status scrub_database_copy(const std::filesystem::path& file);

// The words of a command line with secret arguments emptied; a line without any keeps its
// exact spacing.
std::string redact_command_line(std::string_view text);
// The same length; secret values (and the value after a secret option) become "".
std::vector<std::string> redact_args(const std::vector<std::string>& args);
// scheme://host/path: user information, query and fragment dropped.
std::string redact_url(std::string_view text);
// token, secret, password, ... as whole words; "key" alone or after api, access, private,
// secret or auth.
bool is_secret_name(std::string_view name);
// `redact_url` on the column and `redact_args` on args_json of every row of the table; the
// table and column are the engine's own names, never outside text.
Status redact_url_columns(sqlite::Database& db, std::string_view table, std::string_view column);

}  // namespace pellakin::xfer
