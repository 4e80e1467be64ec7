#pragma once
// The chat commands that reshape a chat's history: a queued task into a chat of its own, a
// branch at an answer, deleting a message and saving an attachment's copy.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::chat {

struct MessageRef {
  int64_t message_id = 0;
};
inline constexpr auto message_ref_args =
    dispatch::arg_fields<MessageRef>({dispatch::arg<&MessageRef::message_id>("message_id")});
// A new chat from an agent's chat up to one of its messages.
struct BranchPoint {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  int64_t message_id = 0;
};
inline constexpr auto branch_point_args = dispatch::arg_fields<BranchPoint>({
    dispatch::arg<&BranchPoint::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&BranchPoint::thread_id>("thread_id"),
    dispatch::arg<&BranchPoint::message_id>("message_id"),
});

Result<dispatch::BlockingJob> run_as_thread_command(const dispatch::CommandContext& ctx, dispatch::TaskRequest r);
Result<dispatch::BlockingJob> delete_message_command(const dispatch::CommandContext& ctx, MessageRef r);
rt::Task<dispatch::CommandReply> branch_thread_command(dispatch::CommandContext ctx, BranchPoint r);
rt::Task<dispatch::CommandReply> save_attachment_command(dispatch::CommandContext ctx, dispatch::IdRequest r);

}  // namespace pellakin::chat
