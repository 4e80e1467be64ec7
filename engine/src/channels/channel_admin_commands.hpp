#pragma once
// Seeing, putting away and removing channels.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/channels/channel_records.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::channels {

// Newest change first (ties: higher id first); archived ones only when asked.
Result<std::vector<Channel>> list_channels(core::Core& core, bool include_archived);
// Archiving ends the channel's active requests: running ones "paused" (their runs stopped after
// the commit), the others "cancelled". Restoring changes only the row.
Result<Channel> archive_channel(core::Core& core, int64_t id, bool archived);
// Marks the channel archived so that nothing new starts, stops its runs and waits for their ends,
// then removes it with everything that hangs on it and announces {"deleted":true,"id":…}.
Status delete_channel(core::Core& core, int64_t id);

struct ListChannelsRequest {
  bool include_archived = false;
};
inline constexpr auto list_channels_args = dispatch::arg_fields<ListChannelsRequest>({
    dispatch::arg<&ListChannelsRequest::include_archived>("include_archived", dispatch::ArgNeed::optional),
});
Result<dispatch::BlockingJob> list_channels_command(const dispatch::CommandContext& ctx, ListChannelsRequest r);
Result<dispatch::BlockingJob> archive_channel_command(const dispatch::CommandContext& ctx, dispatch::IdFlagRequest r);
Result<dispatch::BlockingJob> delete_channel_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r);

}  // namespace pellakin::channels
