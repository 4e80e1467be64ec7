#include "engine/testing/chat_engine.hpp"

#include <nlohmann/json.hpp>

#include "engine/testing/engine_rows.hpp"

namespace pellakin::testing {

void ChatEngine::add_agent(const std::string& id, const std::string& coding_json) {
  TestEngine::add_agent(id);
  if (!coding_json.empty()) exec_args("UPDATE agents SET coding_json = ?2 WHERE id = ?1", id, coding_json);
}

void ChatEngine::add_channel(int64_t id) { testing::add_channel(db(), id); }

void ChatEngine::add_thread(int64_t id, const std::string& agent, const std::string& columns,
                            const std::string& values) {
  testing::add_thread(db(), id, agent, columns, values);
}

int64_t ChatEngine::add_task(const std::string& agent, std::optional<int64_t> thread, const std::string& status) {
  auto r = db().execute("INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id) VALUES (?1, 'p', ?2, 0, ?3)",
                        agent, status, thread);
  if (!r) throw std::runtime_error(r.error().message);
  return db().last_insert_rowid();
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace pellakin::testing
