#pragma once
// The chat's terminal commands: open, write, resize, close, replay.
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::workspace {

struct TerminalOpenRequest {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  int64_t cols = 0;
  int64_t rows = 0;
};
inline constexpr auto terminal_open_args = dispatch::arg_fields<TerminalOpenRequest>({
    dispatch::arg<&TerminalOpenRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&TerminalOpenRequest::thread_id>("thread_id"),
    dispatch::arg<&TerminalOpenRequest::cols>("cols"),
    dispatch::arg<&TerminalOpenRequest::rows>("rows"),
});
Result<dispatch::BlockingJob> terminal_open_command(const dispatch::CommandContext& ctx, TerminalOpenRequest r);

struct TerminalWriteRequest {
  std::string terminal_id;
  std::string data;
};
inline constexpr auto terminal_write_args = dispatch::arg_fields<TerminalWriteRequest>({
    dispatch::arg<&TerminalWriteRequest::terminal_id>("terminal_id", dispatch::TextUse::system),
    dispatch::arg<&TerminalWriteRequest::data>("data"),
});
Result<dispatch::BlockingJob> terminal_write_command(const dispatch::CommandContext& ctx, TerminalWriteRequest r);

struct TerminalResizeRequest {
  std::string terminal_id;
  int64_t cols = 0;
  int64_t rows = 0;
};
inline constexpr auto terminal_resize_args = dispatch::arg_fields<TerminalResizeRequest>({
    dispatch::arg<&TerminalResizeRequest::terminal_id>("terminal_id", dispatch::TextUse::system),
    dispatch::arg<&TerminalResizeRequest::cols>("cols"),
    dispatch::arg<&TerminalResizeRequest::rows>("rows"),
});
Result<dispatch::BlockingJob> terminal_resize_command(const dispatch::CommandContext& ctx, TerminalResizeRequest r);

// One open terminal.
struct TerminalRef {
  std::string terminal_id;
};
inline constexpr auto terminal_ref_args = dispatch::arg_fields<TerminalRef>(
    {dispatch::arg<&TerminalRef::terminal_id>("terminal_id", dispatch::TextUse::system)});
Result<dispatch::BlockingJob> terminal_close_command(const dispatch::CommandContext& ctx, TerminalRef r);

Result<dispatch::BlockingJob> terminal_replay_command(const dispatch::CommandContext& ctx, TerminalRef r);

}  // namespace pellakin::workspace
