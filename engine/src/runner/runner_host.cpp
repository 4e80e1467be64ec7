#include "engine/src/runner/runner_host.hpp"

namespace pellakin::runner {

bool RunnerHost::can_run() {
  if (paused_) return false;
  std::lock_guard lock(probe_mutex_);
  return claude_ && claude_->installed && claude_->version_ok;
}

void RunnerHost::set_state(uint8_t state) {
  bool changed = false;
  {
    std::lock_guard lock(state_mutex_);
    if (state != state_ || state_ == 5) {
      state_ = state;
      changed = true;
    }
  }
  if (changed) changed_->notify_one();
}

void RunnerHost::set_failing_state(uint8_t state) { set_state(state | 2); }

void RunnerHost::ask_for_folder(std::string id) {
  {
    std::lock_guard lock(ask_mutex_);
    ask_ = std::move(id);
  }
  changed_->notify_one();
}

void RunnerHost::set_claude(ClaudeState state) {
  {
    std::lock_guard lock(probe_mutex_);
    claude_ = std::move(state);
  }
  changed_->notify_one();
}

std::optional<ClaudeState> RunnerHost::claude() {
  std::lock_guard lock(probe_mutex_);
  return claude_;
}

std::optional<std::string> RunnerHost::take_ask() {
  std::lock_guard lock(ask_mutex_);
  return std::exchange(ask_, std::nullopt);
}

}  // namespace pellakin::runner
