#pragma once
// The voice assistant's view of the agent it follows: the hook picks that agent's events out of
// all engine events, forwards them to the running assistant and, for each tool step, may speak
// a short activity label ("Reading a file"), at most once every 12 seconds.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace pellakin::agent {

// Secrets masked, control characters made spaces, white space runs made one space; none when
// nothing is left; at most 160 characters (159 and "…" when longer).
std::optional<std::string> clean_spoken_text(std::string_view text);
// The label of one of the engine's computer-use tools (the name after its last "__").
std::optional<std::string> computer_tool_label(std::string_view tool);
// The label of a tool step by the tool's name, or none.
std::optional<std::string> tool_activity_label(std::string_view tool);

// The events the hook looks at: task, delta, approval and thinking events, messages that carry
// a step, and cursor events other than moves.
bool assistant_wants_event(std::string_view name, const Json& payload);

// Fewer than 12 whole seconds since the last spoken label is too soon.
bool progress_label_due(std::optional<std::chrono::steady_clock::time_point> last,
                        std::chrono::steady_clock::time_point now);

// What the engine state holds for the hook.
class AssistantInbox {
 public:
  virtual ~AssistantInbox() = default;
  // The agent-event message; dropped when the assistant has closed its end (and by an assistant
  // that does not follow agents).
  virtual void agent_event(std::string name, Json payload);
};

class AssistantProgressPorts {
 public:
  virtual ~AssistantProgressPorts() = default;
  virtual std::optional<std::string> followed_agent() = 0;
  // The running assistant's channel; none while it does not run.
  virtual std::shared_ptr<AssistantInbox> inbox() = 0;
  // Speaks the label unless progress speech is off, the last label was too recent or speech is
  // busy (progress_label_due and the speech gate of the engine state).
  virtual void speak_progress(const std::string& label) = 0;
};

void follow_assistant_progress(AssistantProgressPorts& ports, std::string_view name, const Json& payload);

// Progress speech as the assistant's settings apply it.
struct ProgressSpeech {
  bool on = false;
  std::optional<std::string> voice;  // none: the default voice
  int64_t rate = 0;
};
class SpeechOutput {
 public:
  virtual ~SpeechOutput() = default;
  virtual bool busy() = 0;
  // Queues the cleaned text (urgent at the front); false when nothing was left to say.
  virtual bool speak(const std::string& text, const std::optional<std::string>& voice, int64_t rate, bool urgent) = 0;
};
// The speech gate, run under the one lock of the last-spoken time so that of two labels arriving
// together one is spoken: true when the label was queued (and `last_spoken` moved to `now`).
bool speak_progress_label(const ProgressSpeech& speech, std::optional<std::chrono::steady_clock::time_point>& last_spoken,
                          SpeechOutput* output, const std::string& label, std::chrono::steady_clock::time_point now);

}  // namespace pellakin::agent
