#pragma once
// The owner's side of a channel conversation: posting, and reading the transcript page by page.
#include <cstdint>
#include <optional>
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

inline constexpr std::size_t kPostMaxBytes = 32768;

// "content must not be blank", then "content is longer than 32KB".
Status check_post_content(std::string_view content);
// The limit brought into 1..1000; 200 when absent.
int64_t channel_page_size(std::optional<int64_t> limit);

// The stored post, after its hand-off and dispatch.
Result<ChannelMessage> post_channel_message(core::Core& core, int64_t channel_id, std::string_view content);
// The newest `limit` messages below `before` (or of the whole channel), oldest first.
Result<std::vector<ChannelMessage>> list_channel_messages(core::Core& core, int64_t channel_id,
                                                          std::optional<int64_t> before, std::optional<int64_t> limit);

Result<dispatch::BlockingJob> post_channel_message_command(const dispatch::CommandContext& ctx,
                                                           dispatch::IdTextRequest r);

Result<dispatch::BlockingJob> list_channel_messages_command(const dispatch::CommandContext& ctx,
                                                            dispatch::IdPageRequest r);

}  // namespace pellakin::channels
