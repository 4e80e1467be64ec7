#include "engine/src/computer/decision_commands.hpp"

#include "engine/src/computer/decision_call.hpp"
#include "engine/src/computer/decision_state.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/mcp/held_port.hpp"

namespace pellakin::computer {
namespace {

std::string status_reply(core::Core& core) { return json::write(decision_status_json(decision_status(core))); }

Result<std::string> set_options(core::Core& core, const std::optional<std::string>& model,
                                const std::optional<bool>& screenshots) {
  std::optional<std::string> checked;
  if (model) {
    auto m = check_decision_model(*model);
    if (!m) return std::unexpected(m.error());
    checked = std::move(*m);
  }
  auto stored = core.with_db([&](sqlite::Database& db) -> Status {
    if (checked) {
      if (auto r = db::put_setting(db, "decisions.model", *checked); !r) return fail(db::sql_error_text(r.error()));
    }
    if (screenshots) {
      if (auto r = db::put_setting(db, "decisions.sendScreenshots", *screenshots ? "true" : "false"); !r)
        return fail(db::sql_error_text(r.error()));
    }
    return {};
  });
  if (!stored) return std::unexpected(stored.error());
  return status_reply(core);
}

Result<std::string> set_key(core::Core& core, const std::string& text) {
  auto key = check_decision_key(text);
  if (!key) return std::unexpected(key.error());
  auto store = core.vault.with([](auto& s) { return s; });
  if (!store || !store->status().available) return fail("No keychain available");
  if (!store->set(std::string(decision_key_item), *key)) return fail("Could not write to the keychain");
  rt::register_secrets(*key);
  decision_assist(core)->with_state([&](DecisionState& s) {
    s.key_cache = KeyPresent{*key};
    ++s.key_generation;
    s.consecutive_failures = 0;
    s.paused_until.reset();
  });
  // With its key the service is asked, and the walls keep its port only from runs started since.
  Json reply = decision_status_json(decision_status(core));
  if (auto held = mcp::own_server_saved(core, core.computer.decision_endpoint)) reply["notice"] = *held;
  return json::write(reply);
}

Result<std::string> clear_key(core::Core& core) {
  auto store = core.vault.with([](auto& s) { return s; });
  if (store && store->status().available) {
    if (!store->remove(std::string(decision_key_item))) return fail("Could not write to the keychain");
  }
  auto assist = decision_assist(core);
  auto now = assist->now();
  assist->with_state([&](DecisionState& s) {
    s.key_cache = KeyAbsent{now};
    ++s.key_generation;
  });
  return status_reply(core);
}

std::string test_reply(bool ok, std::optional<uint64_t> latency, std::optional<std::string> error) {
  Json o = Json::object();
  o["ok"] = ok;
  o["latencyMs"] = latency ? Json(*latency) : Json(nullptr);
  o["error"] = error ? Json(*error) : Json(nullptr);
  return json::write(o);
}

}  // namespace

Result<dispatch::BlockingJob> decisions_status_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return dispatch::BlockingJob([core = ctx.core]() -> dispatch::CommandReply { return status_reply(*core); });
}

Result<dispatch::BlockingJob> decisions_set_options_command(const dispatch::CommandContext& ctx,
                                                            DecisionsSetOptionsRequest r) {
  return dispatch::BlockingJob(
      [core = ctx.core, model = std::move(r.model), screenshots = r.send_screenshots]() -> dispatch::CommandReply {
        return set_options(*core, model, screenshots);
      });
}

Result<dispatch::BlockingJob> decisions_set_key_command(const dispatch::CommandContext& ctx, dispatch::TextRequest r) {
  return dispatch::BlockingJob(
      [core = ctx.core, key = std::move(r.text)]() -> dispatch::CommandReply { return set_key(*core, key); });
}

Result<dispatch::BlockingJob> decisions_clear_key_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return dispatch::BlockingJob([core = ctx.core]() -> dispatch::CommandReply { return clear_key(*core); });
}

rt::Task<dispatch::CommandReply> decisions_test_command(dispatch::CommandContext ctx, dispatch::Args) {
  core::CorePtr core = ctx.core;
  // The key check asks the store, which may block.
  auto key_job = rt::run_blocking([core] { return read_decision_key(*core); });
  auto key = co_await std::move(key_job);
  if (!key || !*key) co_return test_reply(false, std::nullopt, std::string("Fast decisions are not set up"));
  DecisionCall call;
  call.request.input = "Reply with the option b";
  call.request.questions.push_back(
      ChoiceQuestion{"pick", "Pick the option the input asks for.", {{"a", "Option a"}, {"b", "Option b"}}});
  auto assist = decision_assist(*core);
  assist->with_state([](DecisionState& s) { s.paused_until.reset(); });
  auto asked = decision_call(core, std::move(call));
  auto outcome = co_await std::move(asked);
  if (!outcome) {
    auto latency = assist->with_state([](const DecisionState& s) { return s.last_latency_ms; });
    co_return test_reply(false, latency, "The request failed: " + outcome.error());
  }
  for (const auto& a : outcome->answers) {
    if (a.name != "pick") continue;
    if (a.choice == "b") co_return test_reply(true, outcome->latency_ms, std::nullopt);
    break;
  }
  co_return test_reply(false, outcome->latency_ms, std::string("The service gave an unexpected answer"));
}

}  // namespace pellakin::computer
