#include "engine/src/workspace/terminal_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/coding_git/thread_context.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/workspace/terminal_session.hpp"

namespace pellakin::workspace {

namespace {

using dispatch::CommandReply;

CommandReply terminal_unit_reply(const Result<void>& done) {
  if (!done) return std::unexpected(done.error());
  return std::string("{}");
}

}  // namespace

Result<dispatch::BlockingJob> terminal_open_command(const dispatch::CommandContext& ctx, TerminalOpenRequest r) {
  return dispatch::BlockingJob([core = ctx.core, chat = coding_git::ChatArgs{std::move(r.agent_id), r.thread_id},
                                cols = r.cols, rows = r.rows]() -> CommandReply {
    auto id = terminal_open(core, chat.agent_id, chat.thread_id, cols, rows);
    if (!id) return std::unexpected(id.error());
    Json o = Json::object();
    o["terminalId"] = *id;
    return json::write(o);
  });
}

Result<dispatch::BlockingJob> terminal_write_command(const dispatch::CommandContext& ctx, TerminalWriteRequest r) {
  return dispatch::BlockingJob(
      [core = ctx.core, id = std::move(r.terminal_id), data = std::move(r.data)]() -> CommandReply {
        return terminal_unit_reply(terminal_write(*core, id, data));
      });
}

Result<dispatch::BlockingJob> terminal_resize_command(const dispatch::CommandContext& ctx, TerminalResizeRequest r) {
  return dispatch::BlockingJob(
      [core = ctx.core, id = std::move(r.terminal_id), cols = r.cols, rows = r.rows]() -> CommandReply {
        return terminal_unit_reply(terminal_resize(*core, id, cols, rows));
      });
}

Result<dispatch::BlockingJob> terminal_close_command(const dispatch::CommandContext& ctx, TerminalRef r) {
  return dispatch::BlockingJob([core = ctx.core, id = std::move(r.terminal_id)]() -> CommandReply {
    return terminal_unit_reply(terminal_close(*core, id));
  });
}

Result<dispatch::BlockingJob> terminal_replay_command(const dispatch::CommandContext& ctx, TerminalRef r) {
  return dispatch::BlockingJob([core = ctx.core, id = std::move(r.terminal_id)]() -> CommandReply {
    auto text = terminal_replay(*core, id);
    if (!text) return std::unexpected(text.error());
    Json o = Json::object();
    o["data"] = *text;
    return json::write(o);
  });
}

}  // namespace pellakin::workspace
