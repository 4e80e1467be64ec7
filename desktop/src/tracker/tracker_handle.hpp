#pragma once
// The tracker thread's handle: its command channel and the thread itself. The tracker closes
// the time database and answers on the reply channel of its stop command.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace pellakin::desktop::tracker {

struct TrackerMessage {
  enum class Kind { stop };
  Kind kind = Kind::stop;
  std::shared_ptr<std::promise<void>> reply;  // holds one answer
};

// The tracker's end of the channel.
class TrackerInbox {
 public:
  // Waits for the next message; none once every sender is gone.
  std::optional<TrackerMessage> receive();
  bool push(TrackerMessage message);
  void close_senders();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<TrackerMessage> queue_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
  friend class TrackerHandle;
};

class TrackerHandle {
 public:
  // Starts the tracker thread.
  static std::shared_ptr<TrackerHandle> start();
  // A thread still held is let go, never joined (the exit sequence normally takes it).
  ~TrackerHandle();
  // Fails when the tracker has ended.
  bool send(TrackerMessage message);

  std::mutex thread_mutex;  // guards `thread`
  std::optional<std::thread> thread;

 private:
  std::shared_ptr<TrackerInbox> inbox_;
};

// The tracker's loop; a test puts a stand-in in its place before the application starts.
using TrackerLoop = std::function<void(TrackerInbox&)>;
void set_tracker_loop(TrackerLoop loop);

}  // namespace pellakin::desktop::tracker
