#include "engine/src/turn/cli_turn_state.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <variant>

#include "base/core/clock.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/pipeline/limit_signal.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/task_live_record.hpp"
#include "engine/src/sandbox/cache_layers.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/turn/stream/end_texts.hpp"
#include "engine/src/turn/stream/plan_windows.hpp"
#include "engine/src/turn/stream/stream_redact.hpp"
#include "engine/src/turn/stream/turn_notes.hpp"

namespace pellakin::turn {

void TurnState::publish_delta(std::string_view piece) {
  auto shown = hold_no_update(hold, piece);
  if (shown && !shown->empty()) emit_delta_event(core, task, *shown);
}

void TurnState::flush_delta() {
  if (pending_delta.empty()) return;
  std::string rest = rt::redact_secrets(pending_delta);
  pending_delta.clear();
  publish_delta(rest);
}

void TurnState::post(const LineMessage& m) {
  if (m.role == "tool") {
    last_system.clear();
    steps.post(m.content, m.step, m.tool_use_id);
    return;
  }
  auto [role, content] = routine_no_update_message(no_update, m.role, m.content);
  if (role != "system") last_system.clear();
  if (role == "system") {
    // claude tells one failure twice in a row, as its message and as its result: the chat
    // shows it once.
    if (content == last_system) return;
    system_posted = true;
    last_system = content;
    // A sign-in that ran out inside the sandbox is renewed and tried again, not the user's to do.
    if (!codex && pipeline::is_sign_in_failure(content) && !pipeline::is_keychain_refresh_failure(content))
      sign_in_refused = true;
  }
  unsaved.store(core, task, std::move(role), std::move(content));
}

std::optional<CodexRateLimits> TurnState::codex_rate_limits() const {
  auto home = codex_home();
  if (!home) return std::nullopt;
  const char* user_home = std::getenv("HOME");
  if (sandboxed && user_home) {
    auto copies = sandbox::own_layer_folders(core.data_dir.string(), task.agent_id,
                                             sandbox::canonicalize_lenient(user_home),
                                             sandbox::canonicalize_lenient(home->string()));
    if (!copies.empty()) {
      std::optional<CodexRateLimits> newest;
      for (const auto& copy : copies) {
        auto limits = read_codex_rate_limits_beneath(copy.get());
        if (limits && (!newest || limits->modified_ms > newest->modified_ms)) newest = std::move(limits);
      }
      return newest;
    }
  }
  return read_codex_rate_limits(*home);
}

void TurnState::tell_held_settings(const ParsedLine& parsed) {
  for (const auto& activity : parsed.tool_activity) {
    std::optional<std::string> folder;
    if (const auto* c = std::get_if<CommandRun>(&activity))
      folder = sandbox::settings_folder_written_by(c->command, run_folders);
    if (const auto* f = std::get_if<FileEdit>(&activity)) folder = sandbox::settings_folder_of_path(f->path, run_folders);
    if (!folder) continue;
    chat::post_agent_message(core, task.agent_id, task.thread_id, "system", sandbox::held_settings_notice(*folder));
    settings_told = true;
    return;
  }
}

void TurnState::apply(ParsedLine& parsed) {
  if (parsed.thinking_delta) {
    Json payload = Json::object();
    payload["agentId"] = task.agent_id;
    payload["taskId"] = task.id;
    payload["text"] = rt::redact_secrets(*parsed.thinking_delta);
    core::emit_event_json(core, core::events::assistant_thinking, payload);
  }
  // The task's live steps and prompt copy belong to the task live record (run steps).
  // The codex program reports its plan windows only in its session files, and writes them
  // by the time it reports the turn's usage.
  if (codex && parsed.usage) refresh_codex_plan_windows(core, codex_rate_limits());
  store_plan_windows(core, parsed.rate_windows);
  if (!lean) note_line_stats(core, task.id, parsed);
  if (sandboxed && !settings_told) tell_held_settings(parsed);
  record_subagent_steps(run_steps, core, step_task, parsed);
  if (parsed.session_id && !lean && parsed.session_id != stored_session) {
    unsaved.save_session(core, task, *parsed.session_id);
    stored_session = parsed.session_id;
  }
  if (parsed.text_delta) {
    if (auto shown = redact_stream_chunk(pending_delta, *parsed.text_delta)) publish_delta(*shown);
  }
  if (parsed.usage) {
    if (!usage) usage = TurnUsage{};
    merge_usage(*usage, *parsed.usage);
  }
  if (parsed.message_usage && !lean) {
    const auto& u = *parsed.message_usage;
    run::FirstUsage first{agent.session_id.has_value(), u.input_tokens, u.cache_read_input_tokens,
                          u.cache_creation_input_tokens};
    std::optional<int64_t> prior;
    if (agent.session_id) prior = agent.context_tokens;
    run::note_turn_request(core, task.id, first, prior, now_unix_ms(), cache_ttl);
  }
  if (parsed.context_tokens) context_tokens = parsed.context_tokens;
  if (parsed.result_context_tokens) context_tokens = parsed.result_context_tokens;
  if (parsed.context_window) context_window = parsed.context_window;
  if (!parsed.messages.empty()) flush_delta();
  for (const auto& m : parsed.messages) post(m);
  for (const auto& r : parsed.tool_results) steps.close(r.tool_use_id, r.is_error ? "failed" : "done");
  if (parsed.failed) error_flagged = true;
  if (parsed.finished) result_seen = true;
}

void TurnState::finish_steps(std::string_view word) {
  steps.close_all(word);
  finish_run_steps(run_steps, core, step_task, word);
}

void TurnState::record_end(bool with_usage, TurnTimingMarks& timing) {
  TurnEndWrites writes;
  if (!lean) {
    run::note_turn_denials_and_context(core, task.id, {}, context_tokens, context_window);
    writes.context = context_tokens || context_window;
    writes.context_tokens = context_tokens;
    writes.context_window = context_window;
  }
  if (with_usage && usage) writes.usage = &*usage;
  writes.also = [&timing](sqlite::Database& db) { timing.write(db); };
  end_rows = record_turn_end(core, task, writes);
  if (end_rows.also_written) timing.written();
  else unsaved.keep_marks(timing.take());
  if (end_rows.usage_refused) unsaved.usages.push_back(*usage);
  if (end_rows.context_refused) unsaved.context = ContextFigures{context_tokens, context_window};
  emit_context_row(core, end_rows);
}

void TurnState::announce_usage() {
  emit_usage_rows(core, end_rows);
}

}  // namespace pellakin::turn
