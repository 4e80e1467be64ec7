#include "engine/src/agent/update_agent.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/agent/appended_prompt.hpp"
#include "engine/src/providers/ask_first.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/providers/provider_resolution.hpp"
#include "engine/src/run/provider_lookup.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/agent_record/agent_running.hpp"
#include "engine/src/agent/row_updates.hpp"
#include "engine/src/agent/session_cleanup.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/provider_lookup.hpp"

namespace pellakin::agent {

// Every check first, then one transaction for all writes, so a refusal leaves the row, its
// sessions, rules and grants as they were.
Result<Agent> update_agent_row(sqlite::Database& db, const std::string& id, const AgentUpdate& u, UpdateEffects& work) {
  auto loaded = load_agent(db, id);
  if (!loaded) return fail(loaded.error().message);
  if (!*loaded) return fail("agent not found");
  Agent a = std::move(**loaded);
  // Only a new name is judged: one stored before a check existed comes back unchanged with the
  // rest of a settings form, which must still save.
  if (u.name && text::trim(*u.name) != a.name) {
    if (auto ok = check_agent_name(*u.name); !ok) return std::unexpected(ok.error());
  }

  // Here, not before the lock: a provider deleted meanwhile had no agent on it to refuse the delete.
  if (u.provider && !run::resolve_provider(db, *u.provider)) return fail(providers::unknown_provider_text());
  work.provider_changed = u.provider && *u.provider != a.provider;
  work.old_provider = a.provider;
  const std::string& provider_after = work.provider_changed ? *u.provider : a.provider;
  if (u.access || work.provider_changed) {
    // Judged on the row as stored now: another update may have changed the provider or access
    // since this one was asked for.
    auto ask = providers::check_ask_first(provider_after, u.access.value_or(a.access),
                                          [&] { return run::resolve_provider(db, provider_after); });
    if (!ask) return std::unexpected(ask.error());
  }
  if (auto r = check_collab(provider_after, u.collab); !r) return std::unexpected(r.error());
  if (auto model = clean_optional_text(u.model)) {
    if (auto why = run::model_not_offered(db, provider_after, *model)) return fail(std::move(*why));
  }
  if (u.backup_models) {
    auto b = normalize_backup_models(*u.backup_models, a.provider);
    if (!b) return std::unexpected(b.error());
    if (auto why = run::backup_model_refused(*b)) return fail(std::move(*why));
    a.backup_models = std::move(*b);
  }
  if (work.provider_changed || u.reset_session || u.hidden.value_or(false)) {
    auto running = agent_is_running(db, id);
    if (!running) return fail(running.error().message);
    if (*running) return fail("Agent is running");
  }
  if (u.section_id && *u.section_id != 0) {
    auto exists = section_exists(db, *u.section_id);
    if (!exists) return fail(exists.error().message);
    if (!*exists) return fail("Unknown section");
  }

  if (u.notify) {
    std::string_view n = text::trim(*u.notify);
    a.notify = n.empty() ? std::nullopt : std::optional<std::string>(std::string(n));
  }
  const std::string provider_before = a.provider;
  const std::optional<std::string> model_before = a.model;
  if (work.provider_changed) {
    a.provider = *u.provider;
    auto slot = engine_choice_slot(a.engine_choice, a.provider);
    a.model = slot ? slot->model : run::default_model_for_provider(db, a.provider);
    a.session_id.reset();
    a.context_tokens = 0;
    a.fast_mode = false;
    if (a.provider != "claude") a.collab = false;
    auto option = run::find_model_option(run::list_models_for_provider(db, a.provider), a.model);
    if (slot) {
      a.effort = slot->effort;
    } else if (option && run::effort_unsupported(option, a.effort)) {
      a.effort.reset();
    }
    a.context_window = run::context_window_for(db, a.provider, a.model);
  }
  if (u.effort) a.effort = parse_effort(*u.effort).value_or(std::nullopt);
  if (u.fast_mode) a.fast_mode = *u.fast_mode;
  if (u.section_id) a.section_id = *u.section_id == 0 ? std::nullopt : u.section_id;
  if (u.title) a.title = clean_optional_text(u.title);
  if (u.description) a.description = clean_optional_text(u.description);
  if (u.pinned) a.pinned = *u.pinned;
  if (u.hidden) a.hidden = *u.hidden;
  if (u.avatar_seed) a.avatar_seed = clean_optional_text(u.avatar_seed).value_or(a.id);
  if (u.name) a.name = rt::redact_secrets(text::trim(*u.name));
  if (u.model) {
    a.model = clean_optional_text(u.model);
    a.context_window = run::context_window_for(db, a.provider, a.model);
  }
  if (u.access) a.access = *u.access;
  if (u.persona) {
    // The user's own words now: a walled run's mark goes with its text (an unchanged persona a
    // form sends back keeps it). Both sides as stored now: a secret listed since the row was
    // written is hidden from the form's text, which is no edit of the user's.
    auto persona = clean_optional_text(u.persona);
    if (persona != clean_optional_text(a.persona)) a.persona_writer_reach.reset();
    a.persona = std::move(persona);
  }
  if (u.collab) a.collab = *u.collab;
  if (u.plan_first) a.plan_first = *u.plan_first;
  if (u.reset_session) {
    a.session_id.reset();
    a.context_tokens = 0;
    work.delete_main_session = true;
  }
  work.model_moved = a.provider != provider_before || a.model != model_before;
  if (work.model_moved) a.usage_limit_return.reset();
  work.access = u.access;

  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return fail(tx.error().message);
  if (work.provider_changed) {
    if (auto r = hand_over_provider_sessions(db, id, work.old_provider, a.provider); !r) return fail(r.error().message);
    if (auto r = db.execute("DELETE FROM approval_rules WHERE agent_id = ?1", id); !r) return fail(r.error().message);
  }
  if (work.delete_main_session) {
    if (auto r = delete_main_provider_session(db, id); !r) return fail(r.error().message);
  }
  if (work.access) apply_access_limits(db, id, *work.access);
  auto written = write_agent_update(db, a);
  if (!written) return fail(agent_write_error(written.error()));
  if (auto r = tx->commit(); !r) return fail(r.error().message);
  return std::move(*written);
}

Result<Agent> apply_agent_update(const core::CorePtr& core, const std::string& id, const AgentUpdate& u) {
  kill_agent_warm_processes(*core, id);
  if (u.effort) {
    if (auto e = parse_effort(*u.effort); !e) return std::unexpected(e.error());
  }
  if (u.notify) {
    std::string_view n = text::trim(*u.notify);
    if (!n.empty() && n != "all" && n != "needs_me" && n != "off") return fail("Unknown notify level");
  }
  if (u.access) {
    if (auto r = check_access(*u.access); !r) return std::unexpected(r.error());
  }
  std::optional<std::optional<std::string>> instructions_before;
  if (u.access || u.persona || u.plan_first || u.collab) instructions_before = agent_appended_prompt(*core, id);

  UpdateEffects work;
  auto written = core->with_db([&](sqlite::Database& db) { return update_agent_row(db, id, u, work); });
  if (!written) return written;
  Agent agent = std::move(*written);

  if (work.model_moved) clear_usage_hold(*core, id);
  if (u.reset_session) chat::post_agent_message(*core, id, std::nullopt, "system", "New chat started");
  if (work.provider_changed) {
    chat::post_agent_message(*core, id, std::nullopt, "system", fmt::format("Now using {}, in a new session", agent.provider));
  } else if (!u.reset_session && instructions_before) {
    if (auto reset = reset_on_instruction_change(*core, id, *instructions_before)) agent = std::move(*reset);
  }
  if (u.collab.value_or(false)) core->start_ipc_server(core);
  core::emit_agent_event(*core, agent);
  return agent;
}

Result<dispatch::BlockingJob> update_agent_command(const dispatch::CommandContext& ctx, UpdateAgentCall call) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, call = std::move(call)]() -> dispatch::CommandReply {
    return reply_agent(apply_agent_update(core, call.id, call));
  });
}

}  // namespace pellakin::agent
