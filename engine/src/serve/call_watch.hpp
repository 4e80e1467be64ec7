#pragma once
// What a waiting `pellakin call` learns of the engine on the folder: one stopped by a signal is
// given up on, one that runs but leaves the call unread is told of, one whose queue of calls
// stays full is named by the holder of serve.lock.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace pellakin::serve {

// How long an engine may leave the call unanswered while stopped, or its queue of calls full.
std::chrono::milliseconds unanswered_limit();

std::string stopped_engine_text(const std::filesystem::path& dir, int pid);

// What is known of the engine whose queue of calls stayed full for the connect's whole wait.
std::string full_queue_text(const std::filesystem::path& dir);

// An engine stopped by a signal (SIGSTOP, a job suspended in its terminal) takes the call into
// its socket's queue and never answers, while a running engine may rightly take minutes (an
// export, an import): only the first is given up on. The engine that listens is looked at while
// the call waits; stopped for the whole limit, the connection is shut, which ends the wait. A
// running engine that reads none of the call for as long is told of once (stuck, most likely),
// and waited on. Once it has read the call, a stuck engine cannot be told from a long call, but
// for a command whose body is a short read of the database (`answers_at_once`): an answer not
// begun within the limit is told of once as well, and waited on.
class StoppedEngineWatch {
 public:
  StoppedEngineWatch(int fd, std::chrono::milliseconds limit, const std::filesystem::path& dir, std::string command,
                     bool answers_at_once);

  // The stopped engine's process id, once the call was given up on.
  std::optional<int> gave_up_on() const { return gave_up_ ? pid_ : std::nullopt; }
  // The whole call written: what stays in the socket's queue from now on is unread.
  void sent() { sent_ = true; }
  // The first bytes of the answer arrived.
  void answering() { answering_ = true; }

 private:
  void watch(int fd, std::chrono::milliseconds limit, const std::filesystem::path& dir, std::stop_token stop);
  bool engine_stopped() const;

  std::optional<int> pid_;
  std::string command_;
  bool answers_at_once_;
  std::atomic<bool> gave_up_ = false;
  std::atomic<bool> sent_ = false;
  std::atomic<bool> answering_ = false;
  std::jthread watcher_;  // last: joined before the rest goes
};

}  // namespace pellakin::serve
