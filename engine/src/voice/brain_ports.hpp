#pragma once
// What the assistant brain works with: its settings snapshot, its inputs and its ports. The
// brain reaches the microphone, the speaker, the speech engines, the key monitor and the engine
// only through these interfaces, so tests drive it with scripted ports and a test clock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/voice/assistant_ports.hpp"
#include "engine/src/voice/listener_events.hpp"
#include "engine/src/voice/wake_server.hpp"

namespace pellakin::voice {

struct AssistantConfig {
  std::string agent_id;
  std::vector<std::string> wake_names;
  std::string hotkey;
  std::optional<std::string> voice;
  std::string ack;
  int32_t speak_rate = 190;
  int32_t idle_unload_s = 0;
  int32_t follow_s = 0;
  bool speak = true;
  bool speak_typed = false;
  bool notch = true;
  int listen_mode = 0;  // 0 hotkey, 1 wake, 2 both
};

// None unless the assistant is enabled and has an agent.
std::optional<AssistantConfig> assistant_config_from(const db::Settings& settings);

struct EngineEventInput {
  std::string name;
  Json payload;
};
struct HotkeyInput {
  bool released = false;
};
struct TranscriptionJob {
  voice::MicSamples samples;
  uint64_t generation = 0;
  bool push_to_talk = false;
  bool wake_confirmed = false;
  int mode = 0;  // 0 after a wake name, 1 push-to-talk, 2 follow-up, 3 approval answer
};
struct TranscribedInput {
  TranscriptionJob job;
  Result<std::string> result;
};
struct WakeJob {
  voice::WakeChunkEvent chunk;
  uint64_t generation = 0;
  int64_t queued_ms = 0;
};
struct WakeDecodedInput {
  WakeJob job;
  Result<std::string> result;
};
struct ReloadInput {};
struct StopAllInput {};
struct SilenceInput {};
struct SayInput {
  std::string text;
};
struct ShutdownInput {};
struct TickInput {};

using BrainInput = std::variant<EngineEventInput, HotkeyInput, TranscribedInput, WakeDecodedInput, ReloadInput,
                                StopAllInput, SilenceInput, SayInput, ShutdownInput, TickInput>;

class SpeechPort {
 public:
  virtual ~SpeechPort() = default;
  virtual Result<std::optional<uint64_t>> speak(const std::string& text, const std::optional<std::string>& voice,
                                                uint32_t rate, bool urgent) = 0;
  virtual Result<std::optional<uint64_t>> speak_ack(const std::string& text, const std::optional<std::string>& voice,
                                                    uint32_t rate) = 0;
  virtual Result<uint64_t> chime(bool urgent) = 0;
  virtual void stop() = 0;
  virtual bool busy() = 0;
  virtual void render_acks(std::vector<std::string> phrases, std::optional<std::string> voice, uint32_t rate,
                           std::filesystem::path folder) = 0;
};

class ListenerPort {
 public:
  virtual ~ListenerPort() = default;
  virtual void start(bool wake_mode, uint32_t idle_seconds) = 0;
  virtual void stop() = 0;
  virtual void send(voice::ListenerCommand command) = 0;
  virtual bool running() = 0;
};

class HotkeyPort {
 public:
  virtual ~HotkeyPort() = default;
  // The callback gets true when the key is released, false when it is pressed.
  virtual Status register_key(const std::string& key, std::function<void(bool released)> callback) = 0;
  virtual void unregister() = 0;
  virtual bool registered() = 0;
};

class WakePort {
 public:
  virtual ~WakePort() = default;
  virtual void configure(std::optional<voice::WakeSpec> spec) = 0;
  virtual void stop() = 0;
  virtual std::optional<std::string> kind() = 0;
  virtual void tick(int64_t now_ms) = 0;
  // The answer comes through `done`, on any thread.
  virtual void decode(voice::MicSamples samples, std::string prompt, std::function<void(Result<std::string>)> done) = 0;
};

class TranscriberPort {
 public:
  virtual ~TranscriberPort() = default;
  virtual void transcribe(voice::MicSamples samples, std::function<void(Result<std::string>)> done) = 0;
};

// The engine as the brain sees it.
class BrainEngine {
 public:
  virtual ~BrainEngine() = default;
  virtual std::optional<db::Settings> read_settings() = 0;
  virtual bool running_work() = 0;
  // Every agent's work stopped with the source "voice".
  virtual void stop_all_work() = 0;
  virtual void expire_approvals(const std::string& agent_id) = 0;
  virtual void answer_approval(int64_t id, const std::string& decision, const std::optional<std::string>& answer) = 0;
  // The request stored in the agent's main chat and queued as a task with the source "voice";
  // the task id.
  virtual Result<int64_t> post_request(const std::string& agent_id, const std::string& text) = 0;
  virtual std::optional<std::string> reply_after(const std::string& agent_id, int64_t task_id) = 0;
  virtual std::optional<std::string> system_note_after(const std::string& agent_id, int64_t task_id) = 0;
  virtual std::optional<std::string> newest_owner_message(const std::string& agent_id) = 0;
  virtual std::optional<std::string> computer_summary(const std::string& agent_id, int64_t task_id) = 0;
  // The wake check's configuration for these settings; none without a model or tools.
  virtual std::optional<voice::WakeSpec> wake_spec(const db::Settings& settings) = 0;
  virtual std::filesystem::path run_folder() = 0;
  virtual void publish(const std::string& name, const Json& payload) = 0;
  // The status snapshot the assistant_status command reads.
  virtual void store_status(int state, const std::optional<std::string>& detail, const std::string& mic_permission,
                            const std::optional<std::string>& last_error) = 0;
  // Numbers the frame, keeps it as the last one and publishes it.
  virtual void emit_notch(Json frame) = 0;
  virtual bool show_overlay() = 0;
  virtual void hide_overlay() = 0;
};

struct BrainPorts {
  std::shared_ptr<voice::Clock> clock;
  std::shared_ptr<SpeechPort> speaker;
  std::shared_ptr<ListenerPort> listener;
  std::shared_ptr<HotkeyPort> hotkey;
  std::shared_ptr<WakePort> wake;
  std::shared_ptr<TranscriberPort> transcriber;
  std::shared_ptr<BrainEngine> engine;
  // The brain's own input channel.
  std::function<void(BrainInput)> send_self;
};

}  // namespace pellakin::voice
