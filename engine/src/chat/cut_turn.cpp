#include "engine/src/chat/cut_turn.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "engine/src/chat/task_extras.hpp"

namespace pellakin::chat {
namespace {

sqlite::Result<void> close_running_subagents(sqlite::Database& db, int64_t task_id,
                                             const std::optional<std::string>& stored) {
  if (!stored) return {};
  auto list = read_subagent_list(*stored);
  if (!list) return {};
  Json out = Json::array();
  bool changed = false;
  for (auto& s : *list) {
    if (s.state == "running") {
      s.state = "failed";
      changed = true;
    }
    out.push_back(subagent_json(s));
  }
  if (!changed) return {};
  if (auto r = db.execute("UPDATE task_extras SET subagents = ?2 WHERE task_id = ?1", task_id, json::write(out)); !r)
    return std::unexpected(r.error());
  return {};
}

}  // namespace

sqlite::Result<void> close_cut_turn(sqlite::Database& db, std::string_view agent_id, std::optional<int64_t> thread_id,
                                    int64_t task_id, const std::optional<std::string>& subagents) {
  if (auto closed = db.execute("UPDATE messages SET step = json_set(step, '$.status', 'failed') WHERE agent_id = ?1 "
                               "AND thread_id IS ?2 AND step IS NOT NULL AND json_valid(step) AND "
                               "json_extract(step, '$.status') = 'running'",
                               agent_id, thread_id);
      !closed)
    return std::unexpected(closed.error());
  return close_running_subagents(db, task_id, subagents);
}

}  // namespace pellakin::chat
