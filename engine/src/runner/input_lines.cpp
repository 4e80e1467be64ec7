#include "engine/src/runner/input_lines.hpp"

#include <thread>

namespace pellakin::runner {

std::shared_ptr<InputLines> InputLines::start(std::shared_ptr<rt::LineChannel> channel,
                                              std::shared_ptr<core::Notify> wake) {
  auto inbox = std::make_shared<InputLines>(std::move(wake));
  // Detached: it ends with the input, or with the process.
  std::thread([channel, inbox] {
    while (auto line = channel->recv()) inbox->push(std::move(*line));
    inbox->close();
  }).detach();
  return inbox;
}

void InputLines::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  wake_->notify_one();
}

void InputLines::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_->notify_one();
}

std::optional<std::string> InputLines::take() {
  std::lock_guard lock(mutex_);
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

bool InputLines::ended() {
  std::lock_guard lock(mutex_);
  return closed_ && lines_.empty();
}

}  // namespace pellakin::runner
