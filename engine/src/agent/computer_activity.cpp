#include "engine/src/agent/computer_activity.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "engine/src/rt/runtime.hpp"

namespace pellakin::agent {
namespace {

constexpr std::string_view agent_event = "agent://agent";
constexpr std::string_view task_event = "agent://task";
constexpr std::string_view active_event = "computer://active";
constexpr std::string_view cursor_event = "computer://cursor";

const std::string* text_member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<int64_t> i64_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto n = it->get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  return it->get<int64_t>();
}

Json active_value(std::string_view agent_id, bool active) {
  Json o = Json::object();
  o["active"] = active;
  o["agentId"] = std::string(agent_id);
  return o;
}

}  // namespace

Json agent_cursor_value(const AgentCursor& c) {
  Json o = Json::object();
  o["agentId"] = c.agent_id;
  o["action"] = c.action;
  o["x"] = c.x;
  o["y"] = c.y;
  o["w"] = c.w;
  o["h"] = c.h;
  o["label"] = c.label;
  o["approximate"] = c.approximate;
  o["seq"] = c.seq;
  o["originX"] = c.origin_x;
  o["originY"] = c.origin_y;
  return o;
}

ComputerActivity::ComputerActivity() : ComputerActivity([](std::move_only_function<void()> job) {
  rt::submit_blocking(std::move(job));
}) {}

ComputerActivity::ComputerActivity(StartJob start_job) : start_job_(std::move(start_job)) {}

void ComputerActivity::on_event(std::string_view name, const Json& payload, const Send& send) {
  if (name == agent_event) {
    const std::string* id = text_member(payload, "id");
    if (!id) return;
    bool on = false;
    auto computer = payload.find("computer");
    if (computer != payload.end() && computer->is_object()) {
      auto enabled = computer->find("enabled");
      on = enabled != computer->end() && enabled->is_boolean() && enabled->get<bool>();
    }
    std::lock_guard lock(agents_mutex_);
    if (on) agents_.insert(*id);
    else if (auto it = agents_.find(*id); it != agents_.end()) agents_.erase(it);
    return;
  }
  if (name != task_event || !payload.is_object()) return;
  const std::string* agent_id = text_member(payload, "agentId");
  const std::string* status = text_member(payload, "status");
  auto task_id = i64_member(payload, "id");
  if (!agent_id || !status || !task_id) return;
  on_task(*agent_id, *task_id, *status, send);
}

void ComputerActivity::on_task(const std::string& agent_id, int64_t task_id, const std::string& status,
                               const Send& send) {
  if (status == "running") {
    if (!is_computer_agent(agent_id)) return;
    bool added = false;
    {
      std::lock_guard lock(active_mutex_);
      // Running tasks are announced again with every usage update; only a new one counts.
      added = active_[agent_id].insert(task_id).second;
    }
    if (added) send(active_event, active_value(agent_id, true));
    return;
  }
  if (status == "queued") return;
  // An ended task: the agent stays active while another of its tasks still runs.
  bool became_idle = false;
  bool still_running = false;
  {
    std::lock_guard lock(active_mutex_);
    auto it = active_.find(agent_id);
    if (it != active_.end()) {
      bool removed = it->second.erase(task_id) > 0;
      if (it->second.empty()) {
        active_.erase(it);
        became_idle = removed;
      } else {
        still_running = true;
      }
    }
  }
  if (became_idle) send(active_event, active_value(agent_id, false));
  if (!still_running) release_owner(agent_id, send);
}

void ComputerActivity::release_owner(std::string_view agent_id, const Send& send) {
  {
    std::lock_guard lock(owner_mutex_);
    if (!owner_ || *owner_ != agent_id) return;
    owner_.reset();
  }
  std::shared_ptr<CursorOverlay> overlay;
  {
    std::lock_guard lock(overlay_mutex_);
    overlay = overlay_;
  }
  if (overlay) {
    start_job_([overlay] { overlay->hide(); });
  }
  AgentCursor hide;
  hide.agent_id = std::string(agent_id);
  hide.action = "hide";
  hide.seq = next_cursor_seq();
  hide.approximate = true;
  emit_cursor(hide, send);
}

void ComputerActivity::emit_cursor(const AgentCursor& cursor, const Send& send) {
  {
    std::lock_guard lock(cursor_mutex_);
    last_cursor_ = cursor;
  }
  send(cursor_event, agent_cursor_value(cursor));
}

uint64_t ComputerActivity::next_cursor_seq() { return cursor_seq_.fetch_add(1, std::memory_order_relaxed) + 1; }

void ComputerActivity::set_owner(std::optional<std::string> agent_id) {
  std::lock_guard lock(owner_mutex_);
  owner_ = std::move(agent_id);
}

std::optional<std::string> ComputerActivity::owner() const {
  std::lock_guard lock(owner_mutex_);
  return owner_;
}

std::optional<AgentCursor> ComputerActivity::last_cursor() const {
  std::lock_guard lock(cursor_mutex_);
  return last_cursor_;
}

void ComputerActivity::set_overlay(std::shared_ptr<CursorOverlay> overlay) {
  std::lock_guard lock(overlay_mutex_);
  overlay_ = std::move(overlay);
}

void ComputerActivity::seed_agents(const std::vector<std::string>& agent_ids) {
  std::lock_guard lock(agents_mutex_);
  agents_.insert(agent_ids.begin(), agent_ids.end());
}

bool ComputerActivity::is_computer_agent(std::string_view agent_id) const {
  std::lock_guard lock(agents_mutex_);
  return agents_.find(agent_id) != agents_.end();
}

std::set<int64_t> ComputerActivity::running_tasks(std::string_view agent_id) const {
  std::lock_guard lock(active_mutex_);
  auto it = active_.find(agent_id);
  return it == active_.end() ? std::set<int64_t>{} : it->second;
}

}  // namespace pellakin::agent
