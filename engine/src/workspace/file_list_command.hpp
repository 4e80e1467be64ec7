#pragma once
// Quick-open: the files of a chat's folder that best match what the user typed.
#include <cstdint>
#include <optional>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::workspace {

// A whole number of 0 or more under "limit", nothing when missing or null; anything else is
// the argument error. Each command clamps it itself.
Result<std::optional<uint64_t>> arg_limit(const Json& args, std::string_view command);

rt::Task<dispatch::CommandReply> list_workspace_files_command(dispatch::CommandContext ctx, Json args);

}  // namespace pellakin::workspace
