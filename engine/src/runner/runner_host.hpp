#pragma once
// What the runner loop shares with the connector and the agent-program probe: the connection
// state, the probe's result, a pending folder ask and the paused flag. Every change wakes the
// loop.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/src/connector/connector_state.hpp"
#include "engine/src/core/notify.hpp"
#include "engine/src/runner/claude_state.hpp"

namespace pellakin::runner {

class RunnerHost : public connector::ConnectorHost {
 public:
  explicit RunnerHost(std::shared_ptr<core::Notify> changed) : changed_(std::move(changed)) {}

  // Not paused, and the probe found claude installed and recent enough (signed in or not).
  bool can_run() override;
  void set_state(uint8_t state) override;
  void set_failing_state(uint8_t state) override;
  void ask_for_folder(std::string id) override;
  // Not while the owner paused the agents.
  bool background_allowed() override { return !paused_; }

  void set_claude(ClaudeState state);
  std::optional<ClaudeState> claude();
  std::optional<std::string> take_ask();
  void set_paused(bool paused) { paused_ = paused; }
  bool paused() const { return paused_; }

  // The status gathering holds both locks, state first, until its text is built.
  std::mutex& state_lock() { return state_mutex_; }
  std::mutex& probe_lock() { return probe_mutex_; }
  // Read with state_lock() / probe_lock() held.
  uint8_t state_locked() const { return state_; }
  const std::optional<ClaudeState>& claude_locked() const { return claude_; }

 private:
  std::shared_ptr<core::Notify> changed_;
  std::mutex state_mutex_;
  uint8_t state_ = 5;
  std::mutex probe_mutex_;
  std::optional<ClaudeState> claude_;
  std::mutex ask_mutex_;
  std::optional<std::string> ask_;
  std::atomic<bool> paused_{false};
};

}  // namespace pellakin::runner
