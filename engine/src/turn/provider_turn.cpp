#include "engine/src/turn/provider_turn.hpp"

#include <variant>

#include "engine/src/agent/agent_rows.hpp"
#include "engine/src/agent/post_message.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/providers/provider_resolution.hpp"
#include "engine/src/turn/endpoint_turn.hpp"

namespace pellakin::turn {
namespace {

void fail_note(core::Core& core, const run::Task& task, std::string_view text) {
  agent::post_agent_message(core, task.agent_id, task.thread_id, "system", text);
}

}  // namespace

rt::Task<std::string> provider_turn(const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                                    const TurnInput& input, CancelSignal& stop) {
  auto spec = core->with_db([&](sqlite::Database& db) { return providers::resolve_provider_spec(db, agent.provider); });
  if (!spec || !*spec) {
    fail_note(*core, task, "Unknown provider");
    co_return std::string(turn_failed);
  }
  if (auto* endpoint = std::get_if<providers::EndpointProvider>(&**spec)) {
    EndpointTurnInput endpoint_input;
    endpoint_input.message = input.prompt;
    endpoint_input.no_update = input.no_update;
    co_return co_await endpoint_turn(core, *endpoint, agent, task, endpoint_input, stop);
  }
  if (std::holds_alternative<providers::AcpProvider>(**spec)) {
    fail_note(*core, task, "ACP agents are not available yet");
    co_return std::string(turn_failed);
  }
  fail_note(*core, task, "This provider cannot run yet");
  co_return std::string(turn_failed);
}

rt::Task<std::string> run_provider_turn(const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                                        const TurnInput& input, CancelSignal& stop) {
  co_return co_await provider_turn(core, agent, task, input, stop);
}

void note_session_expired(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id) {
  if (thread_id) {
    core.with_db([&](sqlite::Database& db) {
      (void)db.execute("UPDATE threads SET session_id = NULL WHERE id = ?1", *thread_id);
    });
  } else {
    std::optional<agent::Agent> changed = core.with_db([&](sqlite::Database& db) -> std::optional<agent::Agent> {
      auto st = db.prepare(std::string("UPDATE agents SET session_id = NULL, context_tokens = 0 WHERE id = ?1 RETURNING ") +
                           std::string(agent::AGENT_COLUMNS));
      if (!st) return std::nullopt;
      auto row = agent::query_agent_row(*st, agent_id);
      if (!row) return std::nullopt;
      return std::move(*row);
    });
    if (changed) core::emit_agent_event(core, *changed);
  }
  agent::post_agent_message(core, agent_id, thread_id, "system", "Session expired, started a new one");
}

}  // namespace pellakin::turn
