#pragma once
// Paging through a chat: `list_tasks` and `list_messages`.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::turn {

struct ListTasksRequest {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::optional<int64_t> before;
  std::optional<int64_t> limit;
};
inline constexpr auto list_tasks_args = dispatch::arg_fields<ListTasksRequest>({
    dispatch::arg<&ListTasksRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&ListTasksRequest::thread_id>("thread_id"),
    dispatch::arg<&ListTasksRequest::before>("before"),
    dispatch::arg<&ListTasksRequest::limit>("limit"),
});
Result<dispatch::BlockingJob> list_tasks_command(const dispatch::CommandContext& ctx, ListTasksRequest r);

struct ListMessagesRequest {
  std::string agent_id;
  std::optional<int64_t> before;
  std::optional<int64_t> limit;
  std::optional<int64_t> thread_id;
};
inline constexpr auto list_messages_args = dispatch::arg_fields<ListMessagesRequest>({
    dispatch::arg<&ListMessagesRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&ListMessagesRequest::before>("before"),
    dispatch::arg<&ListMessagesRequest::limit>("limit"),
    dispatch::arg<&ListMessagesRequest::thread_id>("thread_id"),
});
Result<dispatch::BlockingJob> list_messages_command(const dispatch::CommandContext& ctx, ListMessagesRequest r);

}  // namespace pellakin::turn
