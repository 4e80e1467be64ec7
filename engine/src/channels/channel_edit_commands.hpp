#pragma once
// Making and changing channels: what a valid name, title, member list and lead are.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/channels/channel_records.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::channels {

inline constexpr std::size_t kTitleMaxChars = 200;
inline constexpr std::size_t kInstructionsMaxChars = 16384;

struct NewChannel {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> instructions;
  std::vector<std::string> member_ids;
  std::optional<std::string> lead_agent_id;
};

struct ChannelChange {
  int64_t id = 0;
  std::optional<std::string> title;  // absent: unchanged; blank: cleared
  std::optional<std::string> instructions;
  std::optional<std::vector<std::string>> member_ids;
  std::optional<std::string> lead_agent_id;  // absent: kept while still a member; empty: cleared
};

// 2 to 32 bytes of "a"-"z", "0"-"9" and "-".
bool valid_channel_name(std::string_view name);
// Trimmed; none when blank; redacted. "{label} is too long" past `max_chars` characters.
Result<std::optional<std::string>> check_channel_text(const std::optional<std::string>& text, std::size_t max_chars,
                                                      std::string_view label);
// Existing agents, first occurrences in order; "Unknown agent", "A channel needs at least one member".
Result<std::vector<std::string>> check_member_ids(sqlite::Database& db, const std::vector<std::string>& ids);

Result<Channel> create_channel(core::Core& core, NewChannel channel);
Result<Channel> update_channel(core::Core& core, ChannelChange change);

inline constexpr auto create_channel_args = dispatch::arg_fields<NewChannel>({
    dispatch::arg<&NewChannel::name>("name", dispatch::TextUse::system),
    dispatch::arg<&NewChannel::title>("title"),
    dispatch::arg<&NewChannel::instructions>("instructions"),
    dispatch::arg<&NewChannel::member_ids>("member_ids", dispatch::TextUse::system),
    dispatch::arg<&NewChannel::lead_agent_id>("lead_agent_id", dispatch::TextUse::system),
});
inline constexpr auto update_channel_args = dispatch::arg_fields<ChannelChange>({
    dispatch::arg<&ChannelChange::id>("id"),
    dispatch::arg<&ChannelChange::title>("title"),
    dispatch::arg<&ChannelChange::instructions>("instructions"),
    dispatch::arg<&ChannelChange::member_ids>("member_ids", dispatch::TextUse::system),
    dispatch::arg<&ChannelChange::lead_agent_id>("lead_agent_id", dispatch::TextUse::system),
});
Result<dispatch::BlockingJob> create_channel_command(const dispatch::CommandContext& ctx, NewChannel c);
Result<dispatch::BlockingJob> update_channel_command(const dispatch::CommandContext& ctx, ChannelChange change);

}  // namespace pellakin::channels
