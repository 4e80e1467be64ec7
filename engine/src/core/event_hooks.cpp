// The three hooks every event passes before the sink. They never change, hold back or reorder
// an event and never fail.
#include <nlohmann/json.hpp>

#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/core/trace_log.hpp"

namespace pellakin::core {
namespace {

const std::string* text_member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string text_or_unknown(const Json& o, const char* key) {
  const std::string* s = text_member(o, key);
  return s ? *s : "?";
}

}  // namespace

void trace_event_hook(Core& core, std::string_view name, const Json& payload) {
  if (!core.trace_enabled.load(std::memory_order_relaxed)) return;
  if (name == events::approval) {
    const std::string* status = text_member(payload, "status");
    if (!status || *status == "pending") return;
    const std::string* agent = text_member(payload, "agentId");
    write_trace_line(core, "approval.decided", agent ? std::optional<std::string_view>(*agent) : std::nullopt,
                     *status);
  } else if (name == events::telegram) {
    const std::string* error = text_member(payload, "error");
    if (error) write_trace_line(core, "telegram.error", std::nullopt, *error);
  } else if (name == events::workflow_run) {
    std::string step;
    if (payload.is_object()) {
      auto steps = payload.find("steps");
      if (steps != payload.end() && steps->is_array() && !steps->empty()) {
        const Json& last = steps->back();
        step = last.is_object() ? " step " + text_or_unknown(last, "nodeId") + " " + text_or_unknown(last, "status")
                                : std::string(" step ? ?");
      }
    }
    Json run = nullptr;
    if (payload.is_object()) {
      auto it = payload.find("run");
      if (it != payload.end()) run = *it;
    }
    Json id = nullptr;
    if (run.is_object()) {
      auto it = run.find("id");
      if (it != run.end()) id = *it;
    }
    write_trace_line(core, "workflow.step", std::nullopt,
                     "run " + json::write(id) + " " + text_or_unknown(run, "status") + step);
  }
}

void assistant_progress_hook(Core&, std::string_view, const Json&) {
  // The voice assistant turns tool activity of the agent it follows into spoken progress; until
  // an assistant can run there is no agent to follow, so every event passes untouched.
}

void computer_activity_hook(Core& core, std::string_view name, const Json& payload) {
  if (name == events::agent) {
    const std::string* id = text_member(payload, "id");
    if (!id) return;
    bool on = false;
    auto computer = payload.find("computer");
    if (computer != payload.end() && computer->is_object()) {
      auto enabled = computer->find("enabled");
      on = enabled != computer->end() && enabled->is_boolean() && enabled->get<bool>();
    }
    core.computer.agents.with([&](auto& set) {
      if (on) set.insert(*id);
      else set.erase(*id);
    });
    return;
  }
  if (name != events::task || !payload.is_object()) return;
  const std::string* agent = text_member(payload, "agentId");
  const std::string* status = text_member(payload, "status");
  auto id_it = payload.find("id");
  if (!agent || !status || id_it == payload.end() || !id_it->is_number_integer()) return;
  if (id_it->is_number_unsigned() && id_it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return;
  int64_t task_id = id_it->get<int64_t>();
  if (*status == "running") {
    bool uses_computer = core.computer.agents.with([&](auto& set) { return set.count(*agent) > 0; });
    if (!uses_computer) return;
    bool changed = core.computer.active_tasks.with([&](auto& map) {
      auto [it, inserted] = map.try_emplace(*agent, task_id);
      if (inserted) return true;
      if (it->second == task_id) return false;
      it->second = task_id;
      return true;
    });
    if (changed) emit_computer_active(core, *agent, true);
    return;
  }
  if (*status == "queued") return;
  bool had = core.computer.active_tasks.with([&](auto& map) { return map.erase(*agent) > 0; });
  if (had) emit_computer_active(core, *agent, false);
  // Releasing the on-screen cursor's owner belongs to computer use, which has no cursor here.
}

}  // namespace pellakin::core
