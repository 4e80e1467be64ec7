#include "engine/src/turn/side_question_command.hpp"

#include <nlohmann/json.hpp>

#include "base/core/random.hpp"
#include "engine/src/approvals/thread_choice.hpp"
#include "engine/src/chat/history_pages.hpp"
#include "engine/src/chat/side_question.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/turn/claude/side_question_run.hpp"

namespace pellakin::turn {

rt::Task<dispatch::CommandReply> ask_side_question_command(dispatch::CommandContext ctx, AskSideQuestionRequest r) {
  auto checked = chat::check_side_question(r.question);
  if (!checked) co_return std::unexpected(checked.error());

  core::Core& core = *ctx.core;
  auto agent = core::get_agent(core, r.agent_id);
  if (!agent) co_return fail("agent not found");
  if (agent->provider != "claude") co_return fail("Side questions are only available for claude agents");
  auto visible =
      core.with_db([&](sqlite::Database& db) { return chat::check_agent_thread(db, r.agent_id, r.thread_id); });
  if (!visible) co_return std::unexpected(visible.error());
  const auto selector =
      r.thread_id ? approvals::ThreadSelector::of(*r.thread_id) : approvals::ThreadSelector::no_thread();
  const std::string workdir = approvals::thread_workdir(core, agent->workspace, selector);

  auto messages = core.with_db([&](sqlite::Database& db) {
    return chat::load_message_page(db, r.agent_id, r.thread_id, std::nullopt, chat::kSideTranscriptMessages);
  });
  if (!messages) co_return fail(messages.error().message);
  auto settings = core::load_settings(core);
  if (!settings) co_return std::unexpected(settings.error());

  const std::string prompt = rt::redact_secrets(chat::side_question_prompt(*messages, *checked));
  Json line = {{"type", "user"},
               {"message", {{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", prompt}}})}}}};
  auto stand_ins = std::make_shared<sandbox::StandInsHold>(workdir);
  auto command = turn::side_question_command(core, *agent, workdir, *settings);
  if (!command) co_return std::unexpected(command.error());

  turn::SideQuestionLaunch launch{uuid_v4(),           r.agent_id,        std::nullopt,
                                  std::move(*command), json::write(line), turn::side_question_time_limit()};
  if (agent->model && *agent->model != "default") launch.model = agent->model;
  launch.agent = *agent;
  launch.thread_id = r.thread_id;
  launch.workdir = workdir;
  launch.stand_ins = std::move(stand_ins);
  Json reply = {{"requestId", launch.request_id}};
  rt::spawn(turn::side_question_run(ctx.core, std::move(launch)));
  co_return json::write(reply);
}

}  // namespace pellakin::turn
