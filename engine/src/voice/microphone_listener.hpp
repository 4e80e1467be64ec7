#pragma once
// The assistant's ear: thread `pk-ear` owns one microphone source, keeps the last 62 s of audio,
// cuts utterances, wake chunks and push-to-talk clips, and reopens a failing microphone with a
// back-off. It talks to the rest only through its input and event channels.
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/src/voice/assistant_ports.hpp"
#include "engine/src/voice/listener_events.hpp"
#include "engine/src/voice/thread_channel.hpp"

namespace pellakin::voice {

inline constexpr const char* kSilentMicrophoneText =
    "The microphone is silent: access may be denied (System Settings > Privacy & Security > Microphone)";

struct ListenerStart {
  std::shared_ptr<Microphone> microphone;
  std::shared_ptr<Clock> clock;
  ChannelSender<ListenerEvent> events;
  bool wake_mode = false;
  uint32_t idle_seconds = 0;
};

// The registered listener thread, one at a time.
class ListenerSlot {
 public:
  ~ListenerSlot() { stop_listener(); }
  // Starts `pk-ear` unless one is registered; false when one already was.
  bool start_listener(ListenerStart start);
  // Sends Quit and waits for the thread; nothing when none runs.
  void stop_listener();
  // A command for the running listener; dropped when none runs.
  void send(ListenerCommand command);
  bool running();

 private:
  std::mutex mutex_;
  std::optional<ChannelSender<ListenerInput>> commands_;
  std::thread thread_;
};

}  // namespace pellakin::voice
