#include "engine/src/workspace/terminal_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/coding_git/thread_context.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/workspace/terminal_session.hpp"

namespace pellakin::workspace {

namespace {

using dispatch::CommandReply;

CommandReply terminal_unit_reply(const Result<void>& done) {
  if (!done) return std::unexpected(done.error());
  return std::string("{}");
}

}  // namespace

Result<dispatch::BlockingJob> terminal_open_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto chat = coding_git::read_chat_args(args, "terminal_open");
  if (!chat) return std::unexpected(chat.error());
  auto cols = dispatch::command_arg_i64(args, "terminal_open", "cols");
  if (!cols) return std::unexpected(cols.error());
  auto rows = dispatch::command_arg_i64(args, "terminal_open", "rows");
  if (!rows) return std::unexpected(rows.error());
  return dispatch::BlockingJob([core = ctx.core, chat = std::move(*chat), cols = *cols, rows = *rows]() -> CommandReply {
    auto id = terminal_open(core, chat.agent_id, chat.thread_id, cols, rows);
    if (!id) return std::unexpected(id.error());
    Json o = Json::object();
    o["terminalId"] = *id;
    return json::write(o);
  });
}

Result<dispatch::BlockingJob> terminal_write_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto id = dispatch::command_arg_string(args, "terminal_write", "terminal_id");
  if (!id) return std::unexpected(id.error());
  auto data = dispatch::command_arg_string(args, "terminal_write", "data");
  if (!data) return std::unexpected(data.error());
  return dispatch::BlockingJob([core = ctx.core, id = std::move(*id), data = std::move(*data)]() -> CommandReply {
    return terminal_unit_reply(terminal_write(*core, id, data));
  });
}

Result<dispatch::BlockingJob> terminal_resize_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto id = dispatch::command_arg_string(args, "terminal_resize", "terminal_id");
  if (!id) return std::unexpected(id.error());
  auto cols = dispatch::command_arg_i64(args, "terminal_resize", "cols");
  if (!cols) return std::unexpected(cols.error());
  auto rows = dispatch::command_arg_i64(args, "terminal_resize", "rows");
  if (!rows) return std::unexpected(rows.error());
  return dispatch::BlockingJob([core = ctx.core, id = std::move(*id), cols = *cols, rows = *rows]() -> CommandReply {
    return terminal_unit_reply(terminal_resize(*core, id, cols, rows));
  });
}

Result<dispatch::BlockingJob> terminal_close_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto id = dispatch::command_arg_string(args, "terminal_close", "terminal_id");
  if (!id) return std::unexpected(id.error());
  return dispatch::BlockingJob([core = ctx.core, id = std::move(*id)]() -> CommandReply {
    return terminal_unit_reply(terminal_close(*core, id));
  });
}

Result<dispatch::BlockingJob> terminal_replay_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto id = dispatch::command_arg_string(args, "terminal_replay", "terminal_id");
  if (!id) return std::unexpected(id.error());
  return dispatch::BlockingJob([core = ctx.core, id = std::move(*id)]() -> CommandReply {
    auto text = terminal_replay(*core, id);
    if (!text) return std::unexpected(text.error());
    Json o = Json::object();
    o["data"] = *text;
    return json::write(o);
  });
}

}  // namespace pellakin::workspace
