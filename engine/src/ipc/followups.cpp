#include "engine/src/ipc/followups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/text/utf8.hpp"
#include "base/json/json_fields.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/ipc/messaging.hpp"
#include "engine/src/ipc/request.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::ipc {
namespace {

constexpr std::size_t max_pending_followups = 20;

Json interval_schedule(int64_t every_minutes) { return Json{{"kind", "interval"}, {"everyMinutes", every_minutes}}; }

// The stored schedule as far as follow-ups need it: a one-time schedule is kept as written;
// any other readable kind too; unreadable text stands for an interval.
Json read_stored_schedule(const std::string& text, int64_t every_minutes) {
  auto value = json::parse(text);
  if (!value) return interval_schedule(every_minutes);
  if (value->is_object() && value->contains("kind") && (*value)["kind"].is_string()) return std::move(*value);
  if (value->is_array() && !value->empty() && (*value)[0].is_string()) return std::move(*value);
  return interval_schedule(every_minutes);
}

std::optional<int64_t> once_at(const Json& schedule) {
  if (schedule.is_object()) {
    auto kind = schedule.find("kind");
    auto at = schedule.find("at");
    if (kind == schedule.end() || *kind != "once" || at == schedule.end()) return std::nullopt;
    return json_int64(*at);
  }
  if (schedule.is_array() && schedule.size() == 2 && schedule[0] == "once") return json_int64(schedule[1]);
  return std::nullopt;
}

Routine map_routine_row(const sqlite::Statement& st) {
  Routine r;
  r.id = st.int64(0);
  r.agent_id = st.text(1);
  r.prompt = st.text(2);
  r.every_minutes = st.int64(3);
  r.enabled = st.int64(4) != 0;
  r.next_run_at = st.int64(5);
  r.last_run_at = st.opt_int64(6);
  r.name = st.opt_text(7);
  r.schedule = read_stored_schedule(st.text(8), r.every_minutes);
  r.limit_policy = st.text(9);
  r.missed_policy = st.text(10);
  r.quiet = st.int64(11) != 0;
  return r;
}

sqlite::Result<std::vector<Routine>> collect_routines(sqlite::Statement& st) {
  std::vector<Routine> out;
  while (true) {
    auto has = st.step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return out;
    out.push_back(map_routine_row(st));
  }
}

// Saturating: a time far in the past or future must not wrap around into range.
int64_t distance(int64_t at, int64_t now) {
  int64_t d = 0;
  if (__builtin_sub_overflow(at, now, &d)) return at < now ? std::numeric_limits<int64_t>::min()
                                                            : std::numeric_limits<int64_t>::max();
  return d;
}

}  // namespace

sqlite::Result<std::vector<Routine>> load_routines(sqlite::Database& db) {
  auto st = db.prepare(fmt::format("SELECT {} FROM routines ORDER BY id", ROUTINE_COLUMNS));
  if (!st) return std::unexpected(st.error());
  return collect_routines(*st);
}

sqlite::Result<std::optional<Routine>> read_routine(sqlite::Database& db, int64_t id) {
  auto st = db.query(fmt::format("SELECT {} FROM routines WHERE id = ?1", ROUTINE_COLUMNS), id);
  if (!st) return std::unexpected(st.error());
  auto rows = collect_routines(*st);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Routine>();
  return std::optional<Routine>(std::move(rows->front()));
}

Json routine_json(const Routine& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["agentId"] = r.agent_id;
  o["prompt"] = r.prompt;
  o["everyMinutes"] = r.every_minutes;
  o["enabled"] = r.enabled;
  o["nextRunAt"] = r.next_run_at;
  o["lastRunAt"] = json::fields::value_or_null(r.last_run_at);
  o["name"] = json::fields::value_or_null(r.name);
  o["schedule"] = r.schedule;
  o["limitPolicy"] = r.limit_policy;
  o["missedPolicy"] = r.missed_policy;
  o["quiet"] = r.quiet;
  return o;
}

Result<Routine> create_once_routine(core::Core& core, std::string_view agent_id, std::string_view prompt,
                                    std::optional<std::string_view> name, int64_t at,
                                    std::string_view missed_policy) {
  if (text::trim(prompt).empty()) return fail("prompt must not be blank");
  int64_t now = now_unix_ms();
  if (at <= now) return fail("Time is in the past");
  if (missed_policy != "skip" && missed_policy != "run-once") return failf("Unknown missed policy: {}", missed_policy);
  if (!get_agent(core, agent_id)) return fail("agent not found");
  std::optional<std::string> clean_name;
  if (name) {
    std::string n = rt::redact_secrets(text::trim(*name));
    if (!n.empty()) clean_name = std::move(n);
  }
  Json schedule = {{"kind", "once"}, {"at", at}};
  auto stored = core.with_db([&](sqlite::Database& db) -> Result<Routine> {
    std::string masked = rt::redact_secrets(prompt);
    auto st = db.query(fmt::format("INSERT INTO routines (agent_id, prompt, every_minutes, enabled, next_run_at, name, "
                                   "schedule_json, limit_policy, missed_policy, quiet) "
                                   "VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?8, ?9) RETURNING {}",
                                   ROUTINE_COLUMNS),
                       agent_id, masked, int64_t{0}, at, clean_name, json::write(schedule), "wait", missed_policy,
                       false);
    if (!st) return fail(st.error().message);
    auto rows = collect_routines(*st);
    if (!rows) return fail(rows.error().message);
    if (rows->empty()) return fail("the routine was not stored");
    return std::move(rows->front());
  });
  if (!stored) return stored;
  core::emit_event_json(core, core::events::routine, routine_json(*stored));
  emit_followups(core);
  return stored;
}

bool is_followup_routine(const Routine& r) {
  return r.enabled && r.name && *r.name == "Follow-up" && once_at(r.schedule).has_value();
}

Followup followup_from_routine(const Routine& r) { return Followup{r.id, r.agent_id, r.prompt, r.next_run_at}; }

Json followup_json(const Followup& f) {
  Json o = Json::object();
  o["routineId"] = f.routine_id;
  o["agentId"] = f.agent_id;
  o["note"] = f.note;
  o["at"] = f.at;
  return o;
}

Json followups_json(const std::vector<Followup>& followups) {
  Json out = Json::array();
  for (const auto& f : followups) out.push_back(followup_json(f));
  return out;
}

Result<std::vector<Followup>> followup_list(core::Core& core, const std::optional<std::string>& agent_id) {
  auto routines = core.with_db([](sqlite::Database& db) { return load_routines(db); });
  if (!routines) return fail(routines.error().message);
  std::vector<Followup> out;
  for (const auto& r : *routines)
    if (is_followup_routine(r) && (!agent_id || r.agent_id == *agent_id)) out.push_back(followup_from_routine(r));
  std::sort(out.begin(), out.end(), [](const Followup& a, const Followup& b) {
    return a.at != b.at ? a.at < b.at : a.routine_id < b.routine_id;
  });
  return out;
}

void emit_followups(core::Core& core) {
  auto all = followup_list(core, std::nullopt);
  if (!all) return;
  core::emit_event_json(core, core::events::followup, followups_json(*all));
}

Result<Followup> add_followup(core::Core& core, std::string_view agent_id, std::optional<int64_t> minutes,
                              std::optional<int64_t> at, std::string_view note) {
  if (!get_agent(core, agent_id)) return fail("agent not found");
  int64_t now = now_unix_ms();
  int64_t due = 0;
  if (minutes && !at) {
    if (*minutes < 1 || *minutes > followup_max_minutes) return fail("Follow-up must be 1 minute to 30 days away");
    due = now + *minutes * 60'000;
  } else if (at && !minutes) {
    int64_t ahead = distance(*at, now);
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
  auto routine = create_once_routine(core, agent_id, trimmed, "Follow-up", due, "run-once");
  if (!routine) return std::unexpected(routine.error());
  return followup_from_routine(*routine);
}

Status remove_routine(core::Core& core, int64_t routine_id) {
  auto deleted = core.with_db([&](sqlite::Database& db) { return db.execute("DELETE FROM routines WHERE id = ?1", routine_id); });
  emit_followups(core);
  if (!deleted) return fail(deleted.error().message);
  return {};
}

}  // namespace pellakin::ipc
