#pragma once
// The owner's steering of channel requests: stop, resume, reassign and list.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/channels/channel_records.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::channels {

inline constexpr int64_t kListedChannelTasks = 100;

Result<ChannelTaskRow> stop_channel_task(core::Core& core, int64_t id);
Result<ChannelTaskRow> resume_channel_task(core::Core& core, int64_t id);
// The member's new request.
Result<ChannelTaskRow> reassign_channel_task(core::Core& core, int64_t id, std::string_view agent_id);
// The newest 100, newest first.
Result<std::vector<ChannelTaskRow>> list_channel_tasks(core::Core& core, int64_t channel_id);

Result<dispatch::BlockingJob> stop_channel_task_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r);
Result<dispatch::BlockingJob> resume_channel_task_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r);

Result<dispatch::BlockingJob> reassign_channel_task_command(const dispatch::CommandContext& ctx,
                                                            dispatch::IdAgentRequest r);

struct ListChannelTasksRequest {
  int64_t channel_id = 0;
};
inline constexpr auto list_channel_tasks_args =
    dispatch::arg_fields<ListChannelTasksRequest>({dispatch::arg<&ListChannelTasksRequest::channel_id>("channel_id")});
Result<dispatch::BlockingJob> list_channel_tasks_command(const dispatch::CommandContext& ctx,
                                                         ListChannelTasksRequest r);

}  // namespace pellakin::channels
