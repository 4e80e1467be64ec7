#pragma once
// The assistant brain: one state machine owned by the assistant loop. Every input, listener
// event and speaker event is one step; after each the brain recomputes what the owner sees.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/voice/brain_ports.hpp"
#include "engine/src/voice/spoken_words.hpp"
#include "engine/src/voice/speaker.hpp"

namespace pellakin::voice {

struct PendingApproval {
  int64_t id = 0;
  std::optional<int64_t> answer_until;
  int kind = 0;  // 0 plain, 1 dangerous computer action, 2 question
  SpokenLanguage language = SpokenLanguage::English;
  bool reprompted = false;
  bool confirm_prompted = false;
  std::string spoken_title;
};

struct UtteranceRecord {
  bool wake_found = false;
  size_t wake_offset = 0;
  bool no_wake = false;
  bool decode_failed = false;
  int checks = 0;
  std::optional<voice::UtteranceEvent> parked;
};

struct ConfirmDecide {
  std::string decision;
  std::optional<std::string> answer;
};
enum class ConfirmCode { AskAgain = 1, SayConfirm = 2, NoPending = 3, Ignore = 4, TimedOut = 5, Forget = 6 };
using ConfirmOutcome = std::variant<ConfirmDecide, ConfirmCode>;

// The answer a heard text gives to the approval being asked; may mark the approval.
ConfirmOutcome classify_answer(std::string_view heard, PendingApproval* asked, bool answers_only);
std::string approval_prompt_text(int kind, SpokenLanguage language, std::string_view title);

struct BrainState {
  std::optional<AssistantConfig> config;
  // keys
  bool key_down = false;
  int64_t press_ms = 0;
  std::optional<int64_t> last_tap_ms;
  int capture_mode = 0;
  bool ignore_release = false;
  bool capturing = false;
  std::optional<std::string> registered_key;
  // speech
  bool speaking = false;
  std::optional<std::string> spoken_text;
  std::optional<uint64_t> follow_clip;
  std::optional<int64_t> mute_tail_until;
  std::map<uint64_t, std::string> clip_texts;
  std::map<uint64_t, int64_t> clip_approvals;
  std::deque<std::pair<int64_t, std::string>> recent_speech;
  // follow-up window
  int64_t follow_soft_end = 0;
  int64_t follow_hard_end = 0;
  int follow_clips = 0;
  std::optional<std::string> gathered;
  // queues
  std::deque<TranscriptionJob> transcriptions;
  std::deque<WakeJob> wake_jobs;
  bool transcribing = false;
  bool wake_checking = false;
  std::map<uint64_t, UtteranceRecord> records;
  uint64_t generation = 0;
  std::optional<int64_t> last_silence_ms;
  std::string wake_prompt;
  // listener
  std::optional<std::pair<int, int32_t>> listener_started_with;  // listen mode, idle seconds
  bool listener_closed = false;
  bool detection_sent = false;
  // requests and agent activity
  std::set<int64_t> active_tasks, running_tasks, voice_tasks;
  std::optional<std::pair<int64_t, std::string>> parked_outcome;
  std::optional<std::pair<int64_t, std::string>> outcome_notice;  // time, text
  std::optional<std::pair<int64_t, std::string>> heard;           // time, text
  std::string live_text;
  int live_kind = 0;
  std::optional<std::string> step_text;
  std::map<int64_t, PendingApproval> approvals;
  std::map<int64_t, std::string> approval_titles;
  bool asked = false;
  SpokenLanguage language = SpokenLanguage::Unknown;
  bool running_work = false;
  // view
  bool listening = false, paused = false, voice_active = false;
  std::string mic_permission;
  std::optional<std::string> listener_error, last_error;
  std::optional<std::pair<int, std::optional<std::string>>> last_state_sent;
  int64_t last_config_check_ms = 0;
  // overlay
  std::optional<Json> last_frame;
  std::optional<int64_t> thought_throttle_ms;
  std::optional<int64_t> idle_since_ms;
  bool overlay_shown = false;
  std::optional<int64_t> resend_deadline_ms;
};

class Brain {
 public:
  explicit Brain(BrainPorts ports) : ports_(std::move(ports)) {}

  // One step for a brain input or a tick; false ends the loop.
  bool step(BrainInput input);
  void on_listener(voice::ListenerEvent event);
  void on_speaker(voice::SpeakerEvent event);
  bool reload();
  void refresh_view();
  // The end of the loop: overlay hidden (when the engine still is), speaker stopped, key
  // unregistered, wake check stopped, listener ended.
  void teardown(bool engine_alive);
  // Starts the idle workers that have work.
  void run_workers();

  const BrainState& state() const { return s_; }
  // test seam
  BrainState& mutable_state() { return s_; }

 private:
  int64_t now() { return ports_.clock->now_ms(); }
  void send_listener(voice::ListenerCommand command);
  // listener handling
  void route_utterance(voice::UtteranceEvent utterance);
  void on_wake_chunk(voice::WakeChunkEvent chunk);
  void decide_utterance(voice::UtteranceEvent utterance);
  void apply_wake_decision(uint64_t utterance, int code, size_t offset);
  void queue_transcription(TranscriptionJob job, bool front = false);
  bool follow_open(int64_t t) const { return t < s_.follow_soft_end; }
  bool answer_window_open(int64_t t) const;
  void open_follow_window(int64_t t);
  // inputs
  void on_hotkey(bool released);
  void on_tick();
  void on_transcribed(TranscribedInput input);
  void on_wake_decoded(WakeDecodedInput input);
  void on_engine_event(const std::string& name, const Json& payload);
  void on_task_event(const Json& payload);
  void on_approval_event(const Json& payload);
  // heard text
  void handle_heard_text(const std::string& text, int mode, bool answers_only);
  void handle_wake_request(const std::string& transcript, const std::string& rest);
  void stop_everything();
  void silence_assistant();
  void flush_follow_up();
  void post_voice_request(const std::string& agent_id, const std::string& text);
  void show_heard(const std::string& text);
  PendingApproval* approval_being_asked();
  void act_on_confirmation(int64_t id, ConfirmOutcome outcome);
  std::pair<bool, std::optional<uint64_t>> say_text(const std::string& text, bool urgent, std::optional<int64_t> link,
                                                    bool force);
  void note_clip_started(uint64_t clip, const std::string& text);
  void append_stream_text(const Json& payload, int kind);
  // view
  void update_detection();
  std::optional<Json> notch_frame(int64_t t);
  void publish_notch(std::optional<Json> frame, int64_t t);

  BrainPorts ports_;
  BrainState s_;
};

}  // namespace pellakin::voice
