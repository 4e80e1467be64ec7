#include "engine/src/run/backup_switch.hpp"

#include <fmt/format.h>

#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/pipeline/effort.hpp"
#include "engine/src/providers/ask_first.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/run/model_return.hpp"
#include "engine/src/run/provider_lookup.hpp"

namespace pellakin::run {

std::string backup_switch_note(const agent::ModelChoice& choice, std::string_view provider_before, std::string_view reason) {
  if (choice.provider != provider_before)
    return fmt::format("Switched to backup model {} on {}: {}", choice.model, choice.provider, reason);
  return fmt::format("Switched to backup model {}: {}", choice.model, reason);
}

Result<agent::Agent> switch_agent_model(const core::CorePtr& core, const agent::Agent& agent,
                                        const agent::ModelChoice& choice, std::string_view cause,
                                        std::optional<int64_t> return_at,
                                        pipeline::ReturnToOwnModel return_to_own_model) {
  // Stored before names were judged, a backup may be no model at all; its --model would be an option.
  if (auto why = model_name_refused(choice.model)) return fail(std::move(*why));
  auto switched = core->with_db([&](sqlite::Database& db) -> Result<agent::Agent> {
    auto models = list_models_for_provider(db, choice.provider);
    auto option = find_model_option(models, choice.model);
    // An agent already on a backup keeps the model it first came from.
    agent::UsageLimitReturn ret = agent.usage_limit_return.value_or(
        agent::UsageLimitReturn{agent.provider, agent.model, agent.effort, std::string(cause)});
    bool provider_changes = agent.provider != choice.provider;
    ModelFields fields{choice.provider,
                             choice.model,
                             pipeline::effort_for_model(option ? &*option : nullptr, agent.effort),
                             context_window_for(db, choice.provider, choice.model),
                             std::move(ret),
                             provider_changes ? 0 : agent.context_tokens};
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(tx.error().message);
    if (provider_changes) {
      if (auto r = swap_provider_sessions(db, agent.id, agent.provider, choice.provider); !r)
        return fail(agent::is_no_rows(r.error()) ? std::string("agent not found") : r.error().message);
    }
    auto updated = update_agent_model_row(db, agent.id, fields);
    if (!updated) return fail(updated.error().message);
    if (!*updated) return fail("agent not found");
    // The access as stored now: the caller judged the choice on its own copy of the agent, and
    // an update may have set "ask" since. A refusal leaves the transaction uncommitted.
    auto ask = providers::check_ask_first(choice.provider, (*updated)->access,
                                          [&] { return resolve_provider(db, choice.provider); });
    if (!ask) return std::unexpected(ask.error());
    if (auto c = tx->commit(); !c) return fail(c.error().message);
    return std::move(**updated);
  });
  if (!switched) return switched;

  if (return_at) {
    int64_t at = *return_at;
    core->return_after.with([&](auto& map) { map.emplace(agent.id, at); });  // a pending time stays
    auto timer = pipeline::restore_model_after(core, agent.id, at, std::move(return_to_own_model));
    rt::spawn(std::move(timer));
  }
  core::emit_agent_event(*core, *switched);
  return switched;
}

}  // namespace pellakin::run
