#pragma once
// Which agents are at work on the computer, kept from the engine's own agent and task events,
// and the on-screen agent cursor: its owner, its sequence numbers and the one emitter of its
// events. Each item has its own lock and no two are held together; events are sent only after
// every lock is released.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace pellakin::agent {

struct AgentCursor {
  std::string agent_id;
  std::string action;  // "move", a click, "hide", ...
  std::string label;
  uint64_t seq = 0;
  int32_t x = 0, y = 0, w = 0, h = 0;
  int32_t origin_x = 0, origin_y = 0;
  bool approximate = false;
  bool operator==(const AgentCursor&) const = default;
};

// The `computer://cursor` payload.
Json agent_cursor_value(const AgentCursor& cursor);

// The on-screen agent cursor; hide may block.
class CursorOverlay {
 public:
  virtual ~CursorOverlay() = default;
  virtual void hide() = 0;
};

class ComputerActivity {
 public:
  // Sends one event on through the rest of its chain (the assistant hook, then the sink).
  using Send = std::function<void(std::string_view name, const Json& payload)>;
  // Starts a job without waiting for it (the blocking pool).
  using StartJob = std::function<void(std::move_only_function<void()>)>;

  ComputerActivity();
  explicit ComputerActivity(StartJob start_job);

  // The hook: follows `agent://agent` (computer use on or off) and `agent://task` (running
  // tasks of computer-use agents); every other name returns at once.
  void on_event(std::string_view name, const Json& payload, const Send& send);

  // Clears the owner when it is this agent, hides the cursor and sends a "hide" cursor event.
  void release_owner(std::string_view agent_id, const Send& send);
  // Keeps the cursor as the last one and sends `computer://cursor`.
  void emit_cursor(const AgentCursor& cursor, const Send& send);

  // The next cursor sequence number (the first is 1).
  uint64_t next_cursor_seq();
  void set_owner(std::optional<std::string> agent_id);
  std::optional<std::string> owner() const;
  std::optional<AgentCursor> last_cursor() const;
  void set_overlay(std::shared_ptr<CursorOverlay> overlay);

  // The computer-use agents known at opening.
  void seed_agents(const std::vector<std::string>& agent_ids);
  bool is_computer_agent(std::string_view agent_id) const;
  // The agent's running tasks as the events told them.
  std::set<int64_t> running_tasks(std::string_view agent_id) const;

 private:
  void on_task(const std::string& agent_id, int64_t task_id, const std::string& status, const Send& send);

  StartJob start_job_;
  mutable std::mutex agents_mutex_;
  std::set<std::string, std::less<>> agents_;
  mutable std::mutex active_mutex_;
  std::map<std::string, std::set<int64_t>, std::less<>> active_;
  mutable std::mutex owner_mutex_;
  std::optional<std::string> owner_;
  mutable std::mutex cursor_mutex_;
  std::optional<AgentCursor> last_cursor_;
  std::atomic<uint64_t> cursor_seq_{0};
  mutable std::mutex overlay_mutex_;
  std::shared_ptr<CursorOverlay> overlay_;
};

}  // namespace pellakin::agent
