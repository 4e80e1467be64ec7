#include "engine/src/ipc/messaging.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/agent/record/agent_rows.hpp"
#include "engine/src/agent/stop_agent.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::ipc {
namespace {

constexpr std::size_t message_limit = 10;

int rank(Access a) {
  switch (a) {
    case Access::readonly:
      return 0;
    case Access::ask:
      return 1;
    case Access::edit:
      return 2;
    case Access::full:
      return 3;
    case Access::unknown:
      break;
  }
  return -1;
}

}  // namespace

std::optional<agent::Agent> get_agent(core::Core& core, std::string_view id) {
  auto found = core.with_db([&](sqlite::Database& db) { return agent::load_agent(db, id); });
  if (!found || !*found) return std::nullopt;
  return std::move(**found);
}

Result<agent::Agent> load_calling_agent(core::Core& core, std::string_view id) {
  auto found = get_agent(core, id);
  if (!found) return fail("unknown calling agent");
  return std::move(*found);
}

Result<std::vector<agent::Agent>> list_agents_locked(core::Core& core) {
  // Cached: the bridge lists agents on every message.
  auto agents = core.with_db([](sqlite::Database& db) -> sqlite::Result<std::vector<agent::Agent>> {
    auto st = db.cached(fmt::format("SELECT {} FROM agents ORDER BY created_at, rowid", agent::AGENT_COLUMNS));
    if (!st) return std::unexpected(st.error());
    return agent::collect_agents(**st);
  });
  if (!agents) return fail(agents.error().message);
  return std::move(*agents);
}

std::vector<agent::Agent> drop_hidden_agents(std::vector<agent::Agent> agents) {
  std::erase_if(agents, [](const agent::Agent& a) { return a.hidden; });
  return agents;
}

bool name_eq_ignore_case(std::string_view name, std::string_view lowered) { return text::to_lower(name) == lowered; }

Result<agent::Agent> find_agent_by_name(const std::vector<agent::Agent>& agents, const agent::Agent& sender,
                                        std::string_view target) {
  for (const auto& a : agents)
    if (a.id != sender.id && a.id == target) return a;
  std::string lowered = text::to_lower(target);
  std::vector<const agent::Agent*> named;
  for (const auto& a : agents)
    if (a.id != sender.id && name_eq_ignore_case(a.name, lowered)) named.push_back(&a);
  if (named.size() == 1) return *named[0];
  if (named.size() > 1) {
    std::string ids;
    for (const auto* a : named) ids += (ids.empty() ? "" : ", ") + a->id;
    return failf("several agents are named {}; send to one of these ids instead: {}", target, ids);
  }
  if (target == sender.id || lowered == text::to_lower(sender.name)) return fail("an agent cannot message itself");
  return failf("agent not found: {}", target);
}

Access parse_access(std::string_view text) {
  if (text == "readonly") return Access::readonly;
  if (text == "ask") return Access::ask;
  if (text == "edit") return Access::edit;
  if (text == "full") return Access::full;
  return Access::unknown;
}

bool may_message(Access sender, Access receiver) {
  int s = rank(sender);  // unknown: below everything
  int r = receiver == Access::unknown ? 4 : rank(receiver);
  return r <= s;
}

void prune_rate_times(core::SendTimes& map, int64_t now_ms, int64_t window_ms) {
  for (auto it = map.begin(); it != map.end();) {
    // Signed on purpose: a time later than now stays.
    std::erase_if(it->second, [&](int64_t t) { return now_ms - t >= window_ms; });
    it = it->second.empty() ? map.erase(it) : std::next(it);
  }
}

Status check_message_rate(core::SendTimes& map, std::string_view sender, int64_t now_ms) {
  prune_rate_times(map, now_ms, message_window_ms);
  auto it = map.find(std::string(sender));
  if (it != map.end() && it->second.size() >= message_limit)
    return fail("rate limit reached: at most 10 messages per 5 minutes");
  return {};
}

std::vector<int64_t>& rate_times(core::SendTimes& map, std::string_view key) { return map[std::string(key)]; }

sqlite::Result<int64_t> count_queued_tasks(sqlite::Database& db, std::string_view agent_id) {
  auto n = db.query_value<int64_t>("SELECT COUNT(*) FROM tasks WHERE agent_id = ?1 AND status = 'queued'", agent_id);
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

Status check_message_target(core::Core& core, std::string_view agent_id, std::string_view content) {
  if (text::trim(content).empty()) return fail("content must not be blank");
  if (!get_agent(core, agent_id)) return fail("agent not found");
  return {};
}

sqlite::Result<int> attach_message_to_task(sqlite::Database& db, std::string_view agent_id,
                                           std::string_view content, int64_t task_id) {
  auto st = db.cached(
      "UPDATE messages SET task_id = ?3 WHERE id = (\n"
      "            SELECT id FROM messages\n"
      "            WHERE agent_id = ?1 AND role = 'user' AND content = ?2 AND task_id IS NULL\n"
      "              AND thread_id IS (SELECT thread_id FROM tasks WHERE id = ?3)\n"
      "            ORDER BY id DESC LIMIT 1\n"
      "        )");
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all(agent_id, content, task_id); !b) return std::unexpected(b.error());
  return (*st)->run();
}

Result<run::Task> queue_task_for_message(core::Core& core, std::string_view agent_id, std::string_view content,
                                         std::optional<int64_t> routine_id, std::optional<int64_t> thread_id) {
  std::string prompt = rt::redact_secrets(content);
  return core.with_db([&](sqlite::Database& db) -> Result<run::Task> {
    auto task = run::insert_task(db, agent_id, prompt, routine_id, thread_id, std::nullopt, false);
    if (!task) return task;
    // The task stays queued when the link fails; the failure is still reported.
    if (auto linked = attach_message_to_task(db, agent_id, prompt, task->id); !linked)
      return fail(linked.error().message);
    return task;
  });
}

Result<run::Task> queue_message_task(core::Core& core, std::string_view agent_id, std::string_view content,
                                     std::optional<int64_t> routine_id, std::optional<int64_t> thread_id) {
  auto task = queue_task_for_message(core, agent_id, content, routine_id, thread_id);
  if (!task) return task;
  core::wake_agent_loop_for_task(core, core::TaskEffect{task->agent_id, run::serialize_task(*task)});
  return task;
}

Result<run::Task> queue_user_message(core::Core& core, std::string_view recipient, std::string_view text) {
  if (auto ok = check_message_target(core, recipient, text); !ok) return std::unexpected(ok.error());
  // Stored with secrets hidden (the post redacts), the same text the task's prompt gets, so the
  // link finds it.
  chat::post_agent_message(core, recipient, std::nullopt, "user", text);
  return queue_message_task(core, recipient, text, std::nullopt, std::nullopt);
}

Status stop_agent_run(core::Core& core, std::string_view agent_id) {
  if (!get_agent(core, agent_id)) return fail("agent not found");
  agent::stop_agent(core, std::string(agent_id), "button");
  return {};
}

}  // namespace pellakin::ipc
