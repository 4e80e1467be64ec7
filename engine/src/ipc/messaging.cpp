#include "engine/src/ipc/messaging.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/agent/stop_agent.hpp"
#include "engine/src/core/emit.hpp"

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

std::optional<agent::Agent> addressed_agent(core::Core& core, std::string_view id) {
  auto found = core.with_db([&](sqlite::Database& db) { return agent::load_agent(db, id); });
  if (!found || !*found) return std::nullopt;
  return std::move(**found);
}

Result<agent::Agent> load_calling_agent(core::Core& core, std::string_view id) {
  auto found = addressed_agent(core, id);
  if (!found) return fail("unknown calling agent");
  return std::move(*found);
}

Result<std::vector<agent::Agent>> list_agents_cached(core::Core& core) {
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

Status stop_agent_run(core::Core& core, std::string_view agent_id) {
  if (!addressed_agent(core, agent_id)) return fail("agent not found");
  agent::stop_agent(core, std::string(agent_id), "button");
  return {};
}

}  // namespace pellakin::ipc
