#include "engine/src/turn/claude/cache_ttl.hpp"

#include <algorithm>
#include <limits>

#include "base/core/clock.hpp"
#include "base/sqlite/cached_query.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/chat/context_settings.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/turn/launch/connector_lookup.hpp"

namespace pellakin::turn {
namespace {

bool is_explicit(std::string_view s) { return s == "inherit" || s == "5m" || s == "1h"; }

std::string_view explicit_setting(const std::optional<std::string>& agent_setting, std::string_view turn_setting) {
  return agent_setting ? std::string_view(*agent_setting) : turn_setting;
}

std::optional<std::string> usable_ttl(const std::optional<std::string>& ttl) {
  if (ttl && (*ttl == "5m" || *ttl == "1h")) return ttl;
  return std::nullopt;
}

bool argues_against(const std::string& lifetime, int64_t gap) {
  if (lifetime == "5m") return gap >= 300000 && gap <= 3300000;
  return lifetime == "1h" && gap < 240000;
}

struct PinRow {
  std::optional<std::string> ttl;
  int64_t contrary = 0;
  int64_t task_id = 0;
};

}  // namespace

std::optional<std::string> service_cache_lifetime(core::Core& core, const agent::Agent& agent,
                                                  std::optional<int64_t> thread_id,
                                                  const ServiceCacheLifetimes& lifetimes) {
  if (agent.provider != "claude") return std::nullopt;
  if (agent.cache_ttl && is_explicit(*agent.cache_ttl)) return std::nullopt;
  if (!lifetimes.main && !lifetimes.task) return std::nullopt;
  return core.with_db([&](sqlite::Database& db) -> std::optional<std::string> {
    if (!connector_remote_of_agent(db, agent.id)) return std::nullopt;
    bool task_thread = false;
    if (thread_id) {
      auto r = db.query_value<int64_t>(
          "SELECT EXISTS(SELECT 1 FROM connector_task_threads WHERE thread_id = ?1) "
          "OR EXISTS(SELECT 1 FROM threads WHERE id = ?1 AND title = 'Browser session')",
          *thread_id);
      task_thread = r && r->value_or(0) != 0;
    }
    const auto& taken = task_thread ? lifetimes.task : lifetimes.main;
    return chat::parse_cache_lifetime(taken);
  });
}

std::optional<std::string> ttl_from_gaps(const std::vector<int64_t>& gaps) {
  if (gaps.empty()) return std::nullopt;
  std::vector<int64_t> last(gaps.size() > 5 ? gaps.end() - 5 : gaps.begin(), gaps.end());
  std::vector<int64_t> sorted = last;
  std::sort(sorted.begin(), sorted.end());
  std::size_t n = sorted.size();
  // Twice the middle value, so an even count needs no division.
  __int128 middle2 = n % 2 ? 2 * static_cast<__int128>(sorted[n / 2])
                           : static_cast<__int128>(sorted[n / 2 - 1]) + sorted[n / 2];
  if (middle2 < 2 * 240000) return "5m";
  for (auto g : last) {
    if (g >= 300000 && g <= 3300000) return "1h";
  }
  return std::nullopt;
}

std::string resolve_cache_ttl(const std::optional<std::string>& agent_setting, std::string_view turn_setting,
                              const std::optional<std::string>& model, const CacheTtlChoice& choice) {
  auto setting = explicit_setting(agent_setting, turn_setting);
  if (is_explicit(setting)) return std::string(setting);
  switch (choice.kind) {
    case CacheTtlChoice::Kind::Auto:
      return model && text::ascii_lower(*model).find("haiku") != std::string::npos ? "5m" : "1h";
    case CacheTtlChoice::Kind::OneHour:
      return "1h";
    case CacheTtlChoice::Kind::FiveMinutes:
      return "5m";
    case CacheTtlChoice::Kind::Pinned:
      return choice.pinned == "5m" ? "5m" : "1h";
  }
  return "1h";
}

CacheTtlChoice pin_cache_ttl(core::Core& core, const agent::Agent& agent, const PinTask& task, CacheTtlChoice choice,
                             std::string_view turn_setting) {
  if (is_explicit(explicit_setting(agent.cache_ttl, turn_setting)) || choice.kind != CacheTtlChoice::Kind::Auto ||
      agent.provider != "claude") {
    return choice;
  }
  const int64_t thread_key = task.thread_id.value_or(0);
  const std::string default_ttl = resolve_cache_ttl(std::nullopt, "auto", agent.model, CacheTtlChoice{});
  return core.with_db([&](sqlite::Database& db) -> CacheTtlChoice {
    // The pin is read, weighed and written back as one moment: one transaction for the three
    // statements. Without one (another already open, or the lock refused) each stands alone.
    auto tx = sqlite::Transaction::immediate(db);
    std::optional<PinRow> row;
    if (auto st = db.cached("SELECT ttl, contrary, task_id FROM ttl_pin WHERE agent_id = ?1 AND thread_key = ?2");
        st && (*st)->bind_all(agent.id, thread_key)) {
      if (auto has = (*st)->step(); has && *has) row = PinRow{(*st)->opt_text(0), (*st)->int64(1), (*st)->int64(2)};
    }
    if (row && row->task_id == task.id) {
      auto ttl = usable_ttl(row->ttl);
      return ttl ? CacheTtlChoice{CacheTtlChoice::Kind::Pinned, *ttl} : choice;
    }

    std::vector<std::pair<int64_t, int64_t>> tasks;  // created_at, duration_ms; newest first
    // Walked newest first in id order, stopping at the sixth: a thread's by its index, the main
    // chat's along the table (through the agent's index every task of the agent was read and
    // sorted, milliseconds once an agent has run thousands).
    const char* recent_sql = task.thread_id
                                 ? "SELECT created_at, duration_ms FROM tasks WHERE agent_id = ?1 AND thread_id = ?2 "
                                   "AND id < ?3 AND duration_ms IS NOT NULL ORDER BY id DESC LIMIT 6"
                                 : "SELECT created_at, duration_ms FROM tasks WHERE +agent_id = ?1 AND thread_id IS ?2 "
                                   "AND id < ?3 AND duration_ms IS NOT NULL ORDER BY id DESC LIMIT 6";
    if (auto st = db.cached(recent_sql); st && (*st)->bind_all(agent.id, task.thread_id, task.id)) {
      while (true) {
        auto has = (*st)->step();
        if (!has || !*has) break;
        tasks.emplace_back((*st)->int64(0), (*st)->int64(1));
      }
    }
    std::reverse(tasks.begin(), tasks.end());
    std::vector<int64_t> gaps;
    for (std::size_t i = 1; i < tasks.size(); ++i) {
      gaps.push_back(std::max<int64_t>(0, tasks[i].first - (tasks[i - 1].first + tasks[i - 1].second)));
    }
    if (!tasks.empty()) gaps.push_back(std::max<int64_t>(0, now_unix_ms() - (tasks.back().first + tasks.back().second)));

    std::optional<std::string> pin = row ? usable_ttl(row->ttl) : std::nullopt;
    int64_t contrary = row ? row->contrary : 0;
    if (contrary < std::numeric_limits<int32_t>::min() || contrary > std::numeric_limits<int32_t>::max()) contrary = 0;

    if (!agent.session_id) {
      pin = ttl_from_gaps(gaps);
      contrary = 0;
    } else if (!gaps.empty()) {
      const std::string lifetime = pin.value_or(default_ttl);
      if (argues_against(lifetime, gaps.back())) {
        if (++contrary >= 3) {
          contrary = 0;
          if (auto fresh = ttl_from_gaps(gaps)) {
            if (pin || *fresh != default_ttl) pin = fresh;
          }
        }
      } else {
        contrary = 0;
      }
    }
    (void)sqlite::cached_execute(
        db,
        "INSERT INTO ttl_pin (agent_id, thread_key, ttl, contrary, task_id) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(agent_id, thread_key) DO UPDATE SET ttl = excluded.ttl, contrary = excluded.contrary, "
        "task_id = excluded.task_id",
        agent.id, thread_key, pin, contrary, task.id);
    // A pin whose commit failed was never kept: the turn goes on without one.
    if (tx && !tx->commit()) return choice;
    return pin ? CacheTtlChoice{CacheTtlChoice::Kind::Pinned, *pin} : choice;
  });
}

}  // namespace pellakin::turn
