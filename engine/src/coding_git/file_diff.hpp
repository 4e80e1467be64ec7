#pragma once
// The diff of one file of a chat's working folder against its last commit (a new file as
// added), for the owner to read.
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::coding_git {

// Every git call of one file diff together gets this long.
inline constexpr std::chrono::seconds file_diff_limit{5};
// The most diff text a reply carries.
inline constexpr std::size_t file_diff_cap = 262144;

// One file of the chat's folder, by its path from there.
struct FileDiffRequest : dispatch::AgentThreadRequest {
  std::string path;
};
inline constexpr auto file_diff_args = dispatch::arg_fields<FileDiffRequest>({
    dispatch::arg<&FileDiffRequest::agent_id, FileDiffRequest>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&FileDiffRequest::path>("path", dispatch::TextUse::argument),
    dispatch::arg<&FileDiffRequest::thread_id, FileDiffRequest>("thread_id"),
});
// The redacted diff text, or an error text.
rt::Task<dispatch::CommandReply> file_diff_command(dispatch::CommandContext ctx, FileDiffRequest r);

}  // namespace pellakin::coding_git
