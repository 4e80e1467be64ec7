#pragma once
// The diff of one file of a chat's working folder against its last commit (a new file as
// added), for the owner to read.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::coding_git {

// Every git call of one file diff together gets this long.
inline constexpr std::chrono::seconds file_diff_limit{5};
// The most diff text a reply carries.
inline constexpr std::size_t file_diff_cap = 262144;

// agent_id, path, thread_id: the redacted diff text, or an error text.
rt::Task<dispatch::CommandReply> file_diff_command(dispatch::CommandContext ctx, dispatch::Args a);

}  // namespace pellakin::coding_git
