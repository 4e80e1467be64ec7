#include "engine/src/ipc/backend.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

#include "base/core/clock.hpp"
#include "base/core/random.hpp"
#include "base/json/member_writer.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/folder_reach.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/chat/queue_message.hpp"
#include "engine/src/ipc/messaging.hpp"
#include "engine/src/ipc/request.hpp"
#include "engine/src/memory/memory_rows.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/workflows/followups.hpp"
#include "engine/src/workflows/waits.hpp"

namespace pellakin::ipc {
namespace {

using namespace workflows;

constexpr std::size_t max_content_bytes = 32'768;
constexpr std::size_t max_queued_tasks = 20;
constexpr std::size_t max_memory_adds = 20;
constexpr std::size_t max_followup_adds = 20;
constexpr std::size_t max_always_chars = 300;
constexpr std::size_t max_search_hits = 20;
constexpr int64_t max_open_waits = 20;

using Answer = Result<Json>;

using approvals::own_run_reach;

struct Executor {
  core::Core& core;
  int64_t now_ms;

  Answer operator()(const SendMessage& r) const {
    auto caller = load_messaging_agent(core, r.agent);
    if (!caller) return std::unexpected(caller.error());
    if (text::trim(r.content).empty()) return fail("content must not be blank");
    if (r.content.size() > max_content_bytes) return fail("content is longer than 32KB");
    auto agents = list_agents_cached(core);
    if (!agents) return std::unexpected(agents.error());
    auto receiver = find_agent_by_name(drop_hidden_agents(std::move(*agents)), *caller, r.to);
    if (!receiver) return std::unexpected(receiver.error());
    if (!may_message(parse_access(caller->access), parse_access(receiver->access)))
      return failf("{} has more access than you; ask the user instead", receiver->name);
    const MessageReach reach = message_reach(core, *caller, *receiver);
    std::string text = fmt::format("[from {}] {}", text::one_line(caller->name), r.content);
    // Held from the check to the record, so two sends cannot both take the last place.
    return core.ipc.message_times.with([&](core::SendTimes& times) -> Answer {
      if (auto ok = check_message_rate(times, caller->id, now_ms); !ok) return std::unexpected(ok.error());
      auto queued = core.with_db([&](sqlite::Database& db) { return run::count_queued_tasks(db, receiver->id); });
      if (!queued) return fail(queued.error().message);
      if (*queued >= static_cast<int64_t>(max_queued_tasks))
        return failf("{} already has 20 queued tasks", receiver->name);
      if (reach.gained) {
        auto told = approvals::hold_for_owner(
            core.shared_from_this(), *receiver, reach.gained,
            {fmt::format("{} asks to start {}'s turn", caller->name, receiver->name), text},
            [core = core.shared_from_this(), to = receiver->id, text, sender = reach.allowed()] {
              (void)queue_allowed_message(*core, to, text, sender);
            });
        if (!told) return std::unexpected(told.error());
        rate_times(times, caller->id).push_back(now_ms);
        return Json(std::move(*told));
      }
      auto task = chat::queue_user_message(core, receiver->id, text, std::nullopt, reach.sender);
      if (!task) return std::unexpected(task.error());
      rate_times(times, caller->id).push_back(now_ms);
      return Json(fmt::format("Message queued for {}", receiver->name));
    });
  }

  Answer operator()(const MemorySearch& r) const {
    auto caller = load_calling_agent(core, r.agent);
    if (!caller) return std::unexpected(caller.error());
    std::string query = text::to_lower(text::trim(r.query));
    auto rows = memory::list_agent_memories(core, caller->id);
    if (!rows) return std::unexpected(rows.error());
    return memory::memory_search_hits(*rows, query, max_search_hits, approvals::within_agent_reach(core, *caller));
  }

  Answer operator()(const MemoryAdd& r) const {
    auto caller = load_calling_agent(core, r.agent);
    if (!caller) return std::unexpected(caller.error());
    if (r.always && text::char_count(text::trim(r.text)) > max_always_chars)
      return failf(
          "A memory loaded in every run must be at most {} characters: keep the rule to one short line, or save it "
          "without always",
          max_always_chars);
    const int64_t reach = own_run_reach(core, *caller);  // takes the database lock itself
    return core.ipc.memory_times.with([&](core::SendTimes& times) -> Answer {
      prune_rate_times(times, now_ms, hour_window_ms);
      auto it = times.find(caller->id);
      if (it != times.end() && it->second.size() >= max_memory_adds)
        return fail("rate limit reached: at most 20 memories per hour");
      bool outside = core.live_turns.with([&](const auto& turns) {
        for (const auto& [task_id, turn] : turns)
          if (turn.outside_content_agent == caller->id) return true;
        return false;
      });
      std::string inclusion = !outside && r.always ? "essential" : "searchable";
      std::string origin = outside ? "outside" : "automatic";
      auto row = memory::add_memory_checked(core, caller->id, r.text, inclusion, origin, reach);
      if (!row) return std::unexpected(row.error());
      rate_times(times, caller->id).push_back(now_ms);
      if (inclusion == "essential") return Json("Memory saved: loaded in every run from the next one");
      if (r.always)
        return Json(
            "Memory saved as searchable only: this run read outside content, so it is not loaded in every run");
      return Json("Memory saved");
    });
  }

  Answer operator()(const ScheduleFollowup& r) const {
    auto caller = load_followup_agent(core, r.agent);
    if (!caller) return std::unexpected(caller.error());
    return core.ipc.followup_times.with([&](core::SendTimes& times) -> Answer {
      prune_rate_times(times, now_ms, hour_window_ms);
      auto it = times.find(caller->id);
      if (it != times.end() && it->second.size() >= max_followup_adds)
        return fail("rate limit reached: at most 20 follow-ups per hour");
      auto followup = [&] {
        std::lock_guard hold(core.ipc.followup_lock);
        return add_followup(core, caller->id, r.minutes, r.at, r.note, own_run_reach(core, *caller));
      }();
      if (!followup) return std::unexpected(followup.error());
      rate_times(times, caller->id).push_back(now_ms);
      return followup_json_value(*followup);
    });
  }

  Answer operator()(const ListFollowups& r) const {
    auto caller = load_followup_agent(core, r.agent);
    if (!caller) return std::unexpected(caller.error());
    auto list = followup_list(core, caller->id);
    if (!list) return std::unexpected(list.error());
    return followups_json_array(*list);
  }

  Answer operator()(const CancelFollowup& r) const {
    auto caller = load_followup_agent(core, r.agent);
    if (!caller) return std::unexpected(caller.error());
    auto routine = core.with_db([&](sqlite::Database& db) { return read_routine(db, r.routine_id); });
    if (!routine) return fail(routine.error().message);
    if (!*routine || (*routine)->agent_id != caller->id || !is_pending_followup(**routine))
      return fail("Unknown follow-up");
    if (auto removed = remove_routine(core, r.routine_id); !removed) return std::unexpected(removed.error());
    return Json("Follow-up cancelled");
  }

  Answer operator()(const AwaitEvent& r) const {
    auto caller = load_wait_agent(core, r.agent);
    if (!caller) return std::unexpected(caller.error());
    auto note = text::trim(r.note);
    if (note.empty()) return fail("note must not be blank");
    if (note.size() > max_content_bytes) return fail("note is longer than 32KB");
    const int64_t reach = own_run_reach(core, *caller);  // takes the database lock itself
    auto stored = core.with_db([&](sqlite::Database& db) -> Result<Wait> {
      if (r.routine_id) {
        auto routine = read_routine(db, *r.routine_id);
        if (!routine) return fail(routine.error().message);
        if (!*routine || (*routine)->agent_id != caller->id) return fail("Unknown routine");
      }
      auto open = db.query_value<int64_t>("SELECT COUNT(*) FROM waits WHERE agent_id = ?1", caller->id);
      if (!open) return fail(open.error().message);
      if (open->value_or(0) >= max_open_waits) return fail("Too many waits");
      Wait w;
      w.id = new_wait_id();
      w.agent_id = caller->id;
      w.note = rt::redact_secrets(note);
      w.request_text = running_task_prompt(db, caller->id).value_or("");
      w.routine_id = r.routine_id;
      w.created_at = now_unix_ms();
      w.sender_reach = reach;
      auto inserted = db.execute(
          "INSERT INTO waits (id, agent_id, note, request_text, routine_id, created_at, sender_reach) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          w.id, w.agent_id, w.note, w.request_text, w.routine_id, w.created_at, w.sender_reach);
      if (!inserted) return fail(inserted.error().message);
      return w;
    });
    if (!stored) return std::unexpected(stored.error());
    emit_wait_event(core);
    return wait_json_value(*stored);
  }

  Answer operator()(const ListWaits& r) const {
    auto caller = load_wait_agent(core, r.agent);
    if (!caller) return std::unexpected(caller.error());
    auto waits = query_waits(core, caller->id);
    if (!waits) return std::unexpected(waits.error());
    return waits_json_array(*waits);
  }

  Answer operator()(const CloseWait& r) const {
    auto caller = load_wait_agent(core, r.agent);
    if (!caller) return std::unexpected(caller.error());
    auto wait = core.with_db([&](sqlite::Database& db) { return read_wait(db, r.id); });
    if (!wait) return fail(wait.error().message);
    if (!*wait || (*wait)->agent_id != caller->id) return fail("Unknown wait");
    if (auto deleted = delete_wait(core, r.id); !deleted) return std::unexpected(deleted.error());
    return Json("Wait closed");
  }

  Answer operator()(const ComputerStop& r) const {
    if (auto stopped = stop_agent_run(core, r.agent); !stopped) return std::unexpected(stopped.error());
    return Json("stopped");
  }
};

// The answer is moved in: a list copied here would cost as much as building it.
std::string reply_text(Answer&& answer) {
  Json reply = Json::object();
  if (answer) reply["result"] = std::move(*answer);
  else reply["error"] = std::move(answer.error());
  return json::write(reply);
}

// The caller's checks and the list from one statement, the reply written straight into its
// text: every bridge asks this often, and a tree of small objects cost more than the query.
// On a read-only connection: bridges on other threads ask at the same moment.
std::string list_agents_reply(core::Core& core, const ListAgents& r) {
  auto rows = core.with_reader([](sqlite::Database& db) { return agent::list_teammate_rows(db); });
  if (!rows) return reply_text(fail(rows.error().message));
  auto caller = std::find_if(rows->begin(), rows->end(), [&](const auto& a) { return a.id == r.agent; });
  if (caller == rows->end()) return reply_text(fail("unknown calling agent"));
  if (!caller->collab) return reply_text(fail("agent messaging is off for this agent"));
  std::string out = "{\"result\":[";
  bool first = true;
  for (const auto& a : *rows) {
    if (a.id == caller->id || a.hidden) continue;
    if (!first) out.push_back(',');
    first = false;
    json::MemberWriter(out).text("name", a.name).text("provider", a.provider).text("status", a.status).close();
  }
  out += "]}";
  return out;
}

std::string answer(core::Core& core, const Request& request, int64_t now_ms) {
  return std::visit(
      [&](const auto& r) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, ListAgents>) return list_agents_reply(core, r);
        else return reply_text(Executor{core, now_ms}(r));
      },
      request);
}

// Follow-ups and waits are for claude agents that may act.
Result<agent::Agent> load_tool_agent(core::Core& core, std::string_view agent_id, std::string_view off_text) {
  auto found = addressed_agent(core, agent_id);
  if (!found) return fail("unknown calling agent");
  if (found->provider != "claude" || found->access == "readonly") return fail(std::string(off_text));
  return std::move(*found);
}

}  // namespace

std::string ipc_tool_backend(core::Core& core, std::string_view line, int64_t now_ms) {
  auto request = read_ipc_request(line);
  if (!request) return reply_text(fail(request.error()));
  return answer(core, *request, now_ms);
}

std::string answer_ipc_request(core::Core& core, const std::optional<Json>& value, int64_t now_ms) {
  auto request = value ? ipc_request_from(*value) : Result<Request>(fail("invalid request"));
  if (!request) return reply_text(fail(request.error()));
  return answer(core, *request, now_ms);
}

Status check_agent_not_readonly(core::Core& core, std::string_view agent_id) {
  auto found = addressed_agent(core, agent_id);
  if (!found) return fail("unknown calling agent");
  if (found->access == "readonly") return fail("This agent has read-only access");
  return {};
}

MessageReach message_reach(core::Core& core, const agent::Agent& sender, const agent::Agent& receiver) {
  const approvals::RunReach own = approvals::calling_run_reach(core, sender);
  return {approvals::gained_through(core, own, &sender, receiver, approvals::run_reach(core, receiver)),
          approvals::task_sender_of(sender, own)};
}

bool queue_allowed_message(core::Core& core, const std::string& to, const std::string& text,
                           const run::TaskSender& sender) {
  auto task = chat::queue_user_message(core, to, text, std::nullopt, sender);
  if (!task) tell_undelivered(core, to, fmt::format("it could not be queued once allowed ({})", task.error()), text);
  return task.has_value();
}

void tell_undelivered(core::Core& core, const std::string& to, std::string_view why, std::string_view text) {
  chat::post_agent_message(core, to, std::nullopt, "system", fmt::format("Not delivered, {}: {}", why, text));
}

Result<agent::Agent> load_messaging_agent(core::Core& core, std::string_view agent_id) {
  auto found = addressed_agent(core, agent_id);
  if (!found) return fail("unknown calling agent");
  if (!found->collab) return fail("agent messaging is off for this agent");
  return std::move(*found);
}

Result<agent::Agent> load_followup_agent(core::Core& core, std::string_view agent_id) {
  return load_tool_agent(core, agent_id, "follow-ups are off for this agent");
}

Result<agent::Agent> load_wait_agent(core::Core& core, std::string_view agent_id) {
  return load_tool_agent(core, agent_id, "waits are off for this agent");
}

}  // namespace pellakin::ipc
