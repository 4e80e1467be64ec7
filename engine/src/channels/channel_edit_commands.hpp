#pragma once
// Making and changing channels: what a valid name, title, member list and lead are.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/channels/channel_records.hpp"
#include "engine/src/core/core.hpp"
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

// The commands' declared arguments, from the field lists that fill their records.
std::span<const dispatch::ArgSpec> create_channel_args();
std::span<const dispatch::ArgSpec> update_channel_args();
Result<dispatch::BlockingJob> create_channel_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> update_channel_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::channels
