#pragma once
// The app's lines as the runner's own runtime sees them: the reader thread's channel pumped into
// an inbox that wakes the runner, so the runner never blocks on standard input.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/src/core/notify.hpp"
#include "engine/src/rt/console.hpp"

namespace pellakin::runner {

class InputLines {
 public:
  // Starts the pump thread over the channel; every line and the end of input notify `wake`.
  static std::shared_ptr<InputLines> start(std::shared_ptr<rt::LineChannel> channel, std::shared_ptr<core::Notify> wake);
  // A queue fed by hand (tests).
  explicit InputLines(std::shared_ptr<core::Notify> wake) : wake_(std::move(wake)) {}

  void push(std::string line);
  void close();
  // The next line when one is waiting.
  std::optional<std::string> take();
  // The input has ended and every line was taken.
  bool ended();

 private:
  std::shared_ptr<core::Notify> wake_;
  std::mutex mutex_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

}  // namespace pellakin::runner
