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

Result<dispatch::BlockingJob> terminal_open_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return dispatch::BlockingJob([core = ctx.core, chat = coding_git::read_chat_args(a), cols = a.i64("cols"),
                                rows = a.i64("rows")]() -> CommandReply {
    auto id = terminal_open(core, chat.agent_id, chat.thread_id, cols, rows);
    if (!id) return std::unexpected(id.error());
    Json o = Json::object();
    o["terminalId"] = *id;
    return json::write(o);
  });
}

Result<dispatch::BlockingJob> terminal_write_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return dispatch::BlockingJob([core = ctx.core, id = a.text("terminal_id"), data = a.text("data")]() -> CommandReply {
    return terminal_unit_reply(terminal_write(*core, id, data));
  });
}

Result<dispatch::BlockingJob> terminal_resize_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return dispatch::BlockingJob([core = ctx.core, id = a.text("terminal_id"), cols = a.i64("cols"), rows = a.i64("rows")]() -> CommandReply {
    return terminal_unit_reply(terminal_resize(*core, id, cols, rows));
  });
}

Result<dispatch::BlockingJob> terminal_close_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return dispatch::BlockingJob([core = ctx.core, id = a.text("terminal_id")]() -> CommandReply {
    return terminal_unit_reply(terminal_close(*core, id));
  });
}

Result<dispatch::BlockingJob> terminal_replay_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return dispatch::BlockingJob([core = ctx.core, id = a.text("terminal_id")]() -> CommandReply {
    auto text = terminal_replay(*core, id);
    if (!text) return std::unexpected(text.error());
    Json o = Json::object();
    o["data"] = *text;
    return json::write(o);
  });
}

}  // namespace pellakin::workspace
