#pragma once
// The tracker thread's command channel and handle. The channel is unbounded and its sends never
// block; a send after the tracker has gone hands the message back. Replies are promises owned by
// the message, so a message dropped unanswered wakes its waiter with an error.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/src/agents/ingest_batch.hpp"
#include "desktop/src/platform/tracker_platform.hpp"
#include "desktop/src/tracker/tracker_shared.hpp"

namespace pellakin::desktop::tracker {

using desktop::SystemEvent;  // the platform's watchers fill it

struct FocusOutcome {
  bool was_running = false;
  uint64_t elapsed_min = 0;
  uint32_t nudges = 0;
};

// A repository the project scan found.
struct ScannedRepo {
  std::string key;
  std::string path;
  std::vector<std::string> dokku_apps;
};

struct TrackerMsg {
  struct System {
    SystemEvent event;
  };
  struct Settings {};
  struct FocusStart {
    uint32_t planned_min = 25;
  };
  struct FocusStop {
    bool completed = false;
    std::promise<FocusOutcome> reply;
  };
  struct ScanResults {
    std::vector<ScannedRepo> repos;
  };
  using IngestBatch = agents::IngestBatch;
  struct Stop {
    std::promise<void> reply;
  };
  std::variant<System, Settings, FocusStart, FocusStop, ScanResults, IngestBatch, Stop> body;
};

// The tracker's end of the channel.
class TrackerInbox {
 public:
  struct Timeout {};
  using Outcome = std::variant<TrackerMsg, Timeout>;

  // The next message, or a time-out at `deadline` (none: no limit). The tracker holds a sender
  // of its own, so the channel never runs dry of senders; a Stop ends it.
  Outcome receive(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Hands the message back when the receiver is gone.
  std::optional<TrackerMsg> push(TrackerMsg message);
  // Whether a Stop waits in the queue (a long sample gives up for it).
  bool stop_waiting();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<TrackerMsg> queue_;
  bool receiver_gone_ = false;
};

// A sending end: any number of copies share the one inbox.
class TrackerSender {
 public:
  TrackerSender() = default;
  explicit TrackerSender(std::shared_ptr<TrackerInbox> inbox) : inbox_(std::move(inbox)) {}
  // The message back when the tracker has gone.
  std::optional<TrackerMsg> send(TrackerMsg message) const;

 private:
  std::shared_ptr<TrackerInbox> inbox_;
};

struct TrackerHandle {
  TrackerSender commands;
  std::shared_ptr<TrackerShared> shared;
  // The sampler's system seam, for the commands that report and ask for its permissions.
  std::shared_ptr<TrackerPlatform> platform;
  std::mutex thread_mutex;  // guards `thread`
  std::optional<pthread_t> thread;

  // A thread still held is let go, never joined (the exit path normally takes it).
  ~TrackerHandle();
};

bool send_tracker_message(const TrackerSender& sender, TrackerMsg message);

// A stand-in for the tracker's loop; tests put one in place before the application starts.
using TrackerLoop = std::function<void(TrackerInbox&)>;
void set_tracker_loop(TrackerLoop loop);
TrackerLoop tracker_loop_override();

}  // namespace pellakin::desktop::tracker
