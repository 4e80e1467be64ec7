#pragma once
// The assistant's voice: a queue of replies played one after another by the `pk-say` worker
// through espeak-ng (sounds through aplay), interruptible at any moment, with acknowledgement
// phrases rendered ahead of time into memory.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/agent_record/assistant_progress.hpp"
#include "engine/src/voice/thread_channel.hpp"

namespace pellakin::voice {

struct AckClip {
  std::vector<float> samples;
  uint32_t rate = 0;
};

struct SpeechItem {
  std::string text;
  std::optional<std::string> voice;
  uint32_t rate = 190;
  std::optional<std::string> sound;
  uint64_t id = 0;
  std::shared_ptr<const AckClip> clip;
  bool urgent = false;
};

struct SpeakerStarted { uint64_t id; };
struct SpeakerFinished { uint64_t id; };
struct SpeakerFailed { uint64_t id; std::string text; };
struct SpeakerIdle {};
using SpeakerEvent = std::variant<SpeakerStarted, SpeakerFinished, SpeakerFailed, SpeakerIdle>;

// The programs the speaker runs; found on the child search path when the engine opens.
struct SpeakerPrograms {
  std::string speech = "espeak-ng";
  std::string player = "aplay";
  std::filesystem::path chime;  // a short tone file
};

inline constexpr const char* kChimeText = "[chime]";

// Words per minute as the speech program takes them.
uint32_t clamp_speech_rate(uint32_t rate);

// Queues, drops past three waiting items, urgent ones first.
void push_speech_item(std::deque<SpeechItem>& queue, SpeechItem item);

class Speaker : public agent::SpeechOutput, public std::enable_shared_from_this<Speaker> {
 public:
  explicit Speaker(SpeakerPrograms programs) : programs_(std::move(programs)) {}
  ~Speaker() override;

  // The id of the queued item; nothing when the text has nothing to say.
  Result<std::optional<uint64_t>> queue_speech(const std::string& text, const std::optional<std::string>& voice,
                                               uint32_t rate, bool urgent);
  Result<uint64_t> chime(bool urgent);
  Result<std::optional<uint64_t>> speak_ack(const std::string& text, const std::optional<std::string>& voice,
                                            uint32_t rate);
  void render_acks(std::vector<std::string> phrases, std::optional<std::string> voice, uint32_t rate,
                   std::filesystem::path folder);
  void stop();
  bool busy() override;
  void subscribe(ChannelSender<SpeakerEvent> sender);
  // Ends the worker; the speaker takes no more items afterwards.
  void release();

  // The progress hook's entry: queue_speech, true when an item was queued.
  bool speak(const std::string& text, const std::optional<std::string>& voice, int64_t rate, bool urgent) override;

  // The rendered clip of a phrase at this voice and rate, if any.
  std::shared_ptr<const AckClip> cached_clip(const std::string& text, const std::optional<std::string>& voice,
                                             uint32_t rate);

 private:
  using ClipKey = std::tuple<std::string, std::optional<std::string>, uint32_t>;
  Result<uint64_t> enqueue(SpeechItem item);
  void worker();
  Result<void> play(const SpeechItem& item);
  void render(std::vector<std::string> phrases, std::optional<std::string> voice, uint32_t rate,
              std::filesystem::path folder);
  void broadcast(const SpeakerEvent& event);

  const SpeakerPrograms programs_;
  std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::deque<SpeechItem> queue_;
  uint64_t counter_ = 0;
  bool speaking_ = false;
  uint64_t current_ = 0;
  bool worker_running_ = false;
  std::thread worker_thread_;
  std::atomic<bool> interrupt_{false}, shutdown_{false};
  std::mutex subscribers_mutex_;
  std::vector<ChannelSender<SpeakerEvent>> subscribers_;
  std::mutex cache_mutex_;
  std::map<ClipKey, std::shared_ptr<const AckClip>> cache_;
};

}  // namespace pellakin::voice
