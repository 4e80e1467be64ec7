#include "engine/src/turn/stream/live_delta.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"

namespace pellakin::turn {

std::optional<std::string> hold_no_update(NoUpdateHold& hold, std::string_view piece) {
  if (!hold.holding) return std::string(piece);
  hold.buffer.append(piece);
  if (hold.buffer.empty()) return std::nullopt;
  // Trailing white space after the whole token still counts as the token.
  std::string_view rest = text::trim(hold.buffer);
  if (no_update_token.starts_with(rest)) return std::nullopt;
  if (text::trim(hold.buffer).empty()) return std::nullopt;
  hold.holding = false;
  return std::exchange(hold.buffer, std::string());
}

void emit_delta_event(core::Core& core, const run::Task& task, std::string_view text) {
  if (task.thread_id) {
    core.live_text_buffers.with([&](auto& buffers) {
      auto it = buffers.find(task.id);
      if (it != buffers.end() && it->second.size() <= live_text_cap) it->second.append(text);
    });
  }
  Json payload = Json::object();
  payload["agentId"] = task.agent_id;
  payload["taskId"] = task.id;
  payload["text"] = std::string(text);
  core::assistant_progress_hook(core, core::events::delta, payload);
  if (core.event_sink) core.event_sink(core::events::delta, std::move(payload));
}

Status save_session_id(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                       std::string_view session_id) {
  if (thread_id) {
    auto saved = core.with_db([&](sqlite::Database& db) {
      return db.execute("UPDATE threads SET session_id = ?2 WHERE id = ?1", *thread_id, session_id);
    });
    if (!saved) return fail(saved.error().message);
    return {};
  }
  auto changed = core.with_db([&](sqlite::Database& db) -> sqlite::Result<std::optional<agent::Agent>> {
    auto st = db.cached(fmt::format("UPDATE agents SET session_id = ?2 WHERE id = ?1 AND session_id IS NOT ?2 RETURNING {}",
                                    agent::AGENT_COLUMNS));
    if (!st) return std::unexpected(st.error());
    auto row = agent::query_agent_row(**st, agent_id, session_id);
    if (!row) {
      if (agent::is_no_rows(row.error())) return std::optional<agent::Agent>();  // already this id
      return std::unexpected(row.error());
    }
    return std::optional<agent::Agent>(std::move(*row));
  });
  if (!changed) return fail(changed.error().message);
  if (*changed) core::emit_agent_event(core, **changed);
  return {};
}

}  // namespace pellakin::turn
