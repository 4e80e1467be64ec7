// The three hooks every event passes before the sink. They never change, hold back or reorder
// an event and never fail.
#include <chrono>
#include <nlohmann/json.hpp>

#include "engine/src/agent_record/assistant_progress.hpp"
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

void assistant_progress_hook(Core& core, std::string_view name, const Json& payload) {
  // Most events are of no interest; the filter costs a name comparison.
  if (!agent::assistant_wants_event(name, payload)) return;
  // What the hook reaches in the engine state, each read under its own lock.
  struct Ports final : agent::AssistantProgressPorts {
    Core& core;
    explicit Ports(Core& c) : core(c) {}
    std::optional<std::string> followed_agent() override { return core.assistant.agent.snapshot(); }
    std::shared_ptr<agent::AssistantInbox> inbox() override { return core.assistant.task.snapshot(); }
    void speak_progress(const std::string& label) override {
      auto speech = core.assistant.progress.snapshot();
      if (!speech.on) return;
      auto output = core.assistant.speech.snapshot();
      core.assistant.progress_last_spoken.with([&](auto& last) {
        agent::speak_progress_label(speech, last, output.get(), label, std::chrono::steady_clock::now());
      });
    }
  } ports(core);
  agent::follow_assistant_progress(ports, name, payload);
}

namespace {

std::optional<int64_t> task_id_member(const Json& payload) {
  auto it = payload.find("id");
  if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace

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
  auto task_id = task_id_member(payload);
  if (!agent || !status || !task_id) return;
  if (*status == "running") {
    bool uses_computer = core.computer.agents.with([&](auto& set) { return set.count(*agent) > 0; });
    if (!uses_computer) return;
    // Running tasks are announced again with every usage update; only a new one counts.
    bool added = core.computer.active_tasks.with([&](auto& map) { return map[*agent].insert(*task_id).second; });
    if (added) emit_computer_active(core, *agent, true);
    return;
  }
  if (*status == "queued") return;
  // A task that ended: the agent stays at work, and keeps the cursor, while another of its tasks
  // still runs.
  struct Left {
    bool became_idle = false;
    bool still_running = false;
  };
  Left left = core.computer.active_tasks.with([&](auto& map) {
    Left l;
    auto it = map.find(*agent);
    if (it == map.end()) return l;
    bool removed = it->second.erase(*task_id) > 0;
    if (!it->second.empty()) {
      l.still_running = true;
      return l;
    }
    map.erase(it);
    l.became_idle = removed;
    return l;
  });
  if (left.became_idle) emit_computer_active(core, *agent, false);
  if (!left.still_running) release_computer_owner(core, *agent);
}

}  // namespace pellakin::core
