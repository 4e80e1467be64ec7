#pragma once
// Seeing, putting away and removing channels.
#include <cstdint>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/channels/channel_records.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::channels {

// Newest change first (ties: higher id first); archived ones only when asked.
Result<std::vector<Channel>> list_channels(core::Core& core, bool include_archived);
// Archiving ends the channel's active requests: running ones "paused" (their runs stopped after
// the commit), the others "cancelled". Restoring changes only the row.
Result<Channel> archive_channel(core::Core& core, int64_t id, bool archived);
// Marks the channel archived so that nothing new starts, stops its runs and waits for their ends,
// then removes it with everything that hangs on it and announces {"deleted":true,"id":…}.
Status delete_channel(core::Core& core, int64_t id);

Result<dispatch::BlockingJob> list_channels_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> archive_channel_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> delete_channel_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::channels
