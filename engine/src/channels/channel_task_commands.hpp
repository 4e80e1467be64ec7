#pragma once
// The owner's steering of channel requests: stop, resume, reassign and list.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/channels/channel_records.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::channels {

inline constexpr int64_t kListedChannelTasks = 100;

Result<ChannelTaskRow> stop_channel_task(core::Core& core, int64_t id);
Result<ChannelTaskRow> resume_channel_task(core::Core& core, int64_t id);
// The member's new request.
Result<ChannelTaskRow> reassign_channel_task(core::Core& core, int64_t id, std::string_view agent_id);
// The newest 100, newest first.
Result<std::vector<ChannelTaskRow>> list_channel_tasks(core::Core& core, int64_t channel_id);

Result<dispatch::BlockingJob> stop_channel_task_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> resume_channel_task_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> reassign_channel_task_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> list_channel_tasks_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::channels
