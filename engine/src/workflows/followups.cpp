#include "engine/src/workflows/followups.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/core/stable_sort.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"

namespace pellakin::workflows {
namespace {

constexpr std::size_t max_pending_followups = 20;

// Saturating: a time far in the past or future must not wrap around into range.
int64_t distance_ms(int64_t at, int64_t now) {
  int64_t d = 0;
  if (__builtin_sub_overflow(at, now, &d))
    return at < now ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return d;
}

constexpr record::Field<FollowUp> followup_fields[] = {
    {"routineId", &FollowUp::routine_id},  {"agentId", &FollowUp::agent_id},
    {"note", &FollowUp::note},             {"at", &FollowUp::at},
};

}  // namespace

bool is_pending_followup(const Routine& r) {
  return r.enabled && r.name && *r.name == followup_name && r.schedule.as<Schedule::Once>() != nullptr;
}

FollowUp followup_from_routine(const Routine& r) { return FollowUp{r.id, r.agent_id, r.prompt, r.next_run_at}; }

Json followup_json_value(const FollowUp& f) { return record::to_json<FollowUp>(f, followup_fields); }

Json followups_json_array(const std::vector<FollowUp>& followups) {
  Json out = Json::array();
  for (const auto& f : followups) out.push_back(followup_json_value(f));
  return out;
}

Result<std::vector<FollowUp>> followup_list(core::Core& core, const std::optional<std::string>& agent_id) {
  auto routines = core.with_db([](sqlite::Database& db) { return load_routines(db); });
  if (!routines) return fail(routines.error().message);
  std::vector<FollowUp> out;
  for (const auto& r : *routines)
    if (is_pending_followup(r) && (!agent_id || r.agent_id == *agent_id)) out.push_back(followup_from_routine(r));
  stable_sort_by(out, [](const FollowUp& a, const FollowUp& b) {
    return a.at != b.at ? a.at < b.at : a.routine_id < b.routine_id;
  });
  return out;
}

void emit_followups(core::Core& core) {
  auto all = followup_list(core, std::nullopt);
  if (!all) return;
  core::emit_event_json(core, core::events::followup, followups_json_array(*all));
}

Result<FollowUp> add_followup(core::Core& core, std::string_view agent_id, std::optional<int64_t> minutes,
                              std::optional<int64_t> at, std::string_view note,
                              std::optional<int64_t> sender_reach) {
  if (!core::get_agent(core, agent_id)) return fail("agent not found");
  const int64_t now = now_unix_ms();
  int64_t due = 0;
  if (minutes && !at) {
    if (*minutes < 1 || *minutes > followup_max_minutes) return fail("Follow-up must be 1 minute to 30 days away");
    due = now + *minutes * 60'000;
  } else if (at && !minutes) {
    int64_t ahead = distance_ms(*at, now);
    if (ahead < followup_min_ahead_ms || ahead > followup_max_ahead_ms)
      return fail("Follow-up must be 1 minute to 30 days away");
    due = *at;
  } else {
    return fail("Give minutes or at");
  }
  auto trimmed = text::trim(note);
  if (trimmed.empty()) return fail("note must not be blank");
  if (trimmed.size() > max_note_bytes) return fail("note is longer than 32KB");
  auto pending = followup_list(core, std::string(agent_id));
  if (!pending) return std::unexpected(pending.error());
  if (pending->size() >= max_pending_followups) return fail("Too many follow-ups");
  RoutineInput input;
  input.agent_id = std::string(agent_id);
  input.prompt = std::string(trimmed);
  input.schedule = Json{{"kind", "once"}, {"at", due}};
  input.name = std::string(followup_name);
  input.missed_policy = "run-once";
  input.sender_reach = sender_reach;
  auto routine = create_routine_row(core, input);
  if (!routine) return std::unexpected(routine.error());
  return followup_from_routine(*routine);
}

}  // namespace pellakin::workflows
