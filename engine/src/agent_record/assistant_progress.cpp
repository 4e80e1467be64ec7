#include "engine/src/agent_record/assistant_progress.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/text/utf8.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::agent {
namespace {

constexpr std::string_view engine_tool_prefix = "mcp__pellakin__";
constexpr std::string_view mcp_prefix = "mcp__";

const std::string* text_member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const Json* object_member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || !it->is_object()) return nullptr;
  return &*it;
}

bool is_control(char32_t cp) { return cp < 32 || (cp >= 127 && cp <= 159); }

}  // namespace

std::optional<std::string> clean_spoken_text(std::string_view text) {
  std::string redacted = rt::redact_secrets(text);
  std::string out;
  out.reserve(redacted.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < redacted.size()) {
    std::size_t start = pos;
    char32_t cp = text::next_code_point(redacted, pos);
    if (is_control(cp) || text::is_unicode_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(redacted, start, pos - start);
  }
  if (out.empty()) return std::nullopt;
  if (text::char_count(out) <= 160) return out;
  std::string cut(text::first_chars(out, 159));
  cut += "…";
  return cut;
}

std::optional<std::string> computer_tool_label(std::string_view tool) {
  std::string_view name = tool;
  if (auto at = tool.rfind("__"); at != std::string_view::npos) name = tool.substr(at + 2);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> labels = {{
      {"computer_key", "Pressing a key"},
      {"computer_type", "Typing"},
      {"computer_set_value", "Typing"},
      {"computer_wait", "Waiting"},
      {"computer_open", "Opening"},
      {"computer_click", "Click"},
      {"computer_mouse", "Using the mouse"},
      {"computer_scroll", "Scrolling"},
      {"computer_status", "Checking the screen"},
      {"computer_list_apps", "Checking the screen"},
      {"computer_list_windows", "Checking the screen"},
      {"computer_snapshot", "Looking at the screen"},
      {"computer_screenshot", "Looking at the screen"},
      {"computer_sequence", "Running steps"},
  }};
  for (const auto& [key, label] : labels) {
    if (key == name) return clean_spoken_text(label);
  }
  return clean_spoken_text(name);
}

std::optional<std::string> tool_activity_label(std::string_view tool) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> labels = {{
      {"LS", "Searching files"},
      {"Grep", "Searching files"},
      {"Glob", "Searching files"},
      {"Bash", "Running a command"},
      {"Read", "Reading a file"},
      {"NotebookRead", "Reading a file"},
      {"Edit", "Editing a file"},
      {"Write", "Editing a file"},
      {"MultiEdit", "Editing a file"},
      {"NotebookEdit", "Editing a file"},
      {"Task", "Asking a helper"},
      {"Agent", "Asking a helper"},
      {"WebFetch", "Reading a web page"},
      {"WebSearch", "Searching the web"},
  }};
  for (const auto& [key, label] : labels) {
    if (key == tool) return std::string(label);
  }
  if (tool.starts_with(engine_tool_prefix)) {
    if (tool.substr(engine_tool_prefix.size()).starts_with("computer_")) return computer_tool_label(tool);
    return std::nullopt;
  }
  if (!tool.starts_with(mcp_prefix)) return std::nullopt;
  std::string_view rest = tool.substr(mcp_prefix.size());
  if (auto end = rest.find("__"); end != std::string_view::npos) rest = rest.substr(0, end);
  std::string server(rest);
  for (char& c : server) {
    if (c == '_' || c == '-') c = ' ';
  }
  std::string_view trimmed = text::trim(server);
  if (trimmed.empty()) return std::nullopt;
  return clean_spoken_text("Using " + std::string(trimmed));
}

void AssistantInbox::agent_event(std::string, Json) {}

bool assistant_wants_event(std::string_view name, const Json& payload) {
  if (name == "agent://task" || name == "agent://delta" || name == "agent://approval" ||
      name == "assistant://thinking") {
    return true;
  }
  if (name == "agent://message") return object_member(payload, "step") != nullptr;
  if (name == "computer://cursor") {
    const std::string* action = text_member(payload, "action");
    return !(action && *action == "move");
  }
  return false;
}

bool progress_label_due(std::optional<std::chrono::steady_clock::time_point> last,
                        std::chrono::steady_clock::time_point now) {
  if (!last) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() >= 12;
}

void follow_assistant_progress(AssistantProgressPorts& ports, std::string_view name, const Json& payload) {
  if (!assistant_wants_event(name, payload)) return;
  auto followed = ports.followed_agent();
  if (!followed) return;
  const std::string* agent_id = text_member(payload, "agentId");
  if (!agent_id || *agent_id != *followed) return;
  auto inbox = ports.inbox();
  if (!inbox) return;
  if (name == "agent://message") {
    const Json* step = object_member(payload, "step");
    const std::string* kind = text_member(*step, "kind");
    const std::string* tool = text_member(*step, "name");
    if (!(kind && *kind == "thinking") && tool) {
      if (auto label = tool_activity_label(*tool)) ports.speak_progress(*label);
    }
  }
  inbox->agent_event(std::string(name), payload);
}

bool speak_progress_label(const ProgressSpeech& speech, std::optional<std::chrono::steady_clock::time_point>& last_spoken,
                          SpeechOutput* output, const std::string& label, std::chrono::steady_clock::time_point now) {
  if (!speech.on || !output) return false;
  if (!progress_label_due(last_spoken, now)) return false;
  if (output->busy()) return false;
  if (!output->speak(label, speech.voice, speech.rate, false)) return false;
  last_spoken = now;
  return true;
}

}  // namespace pellakin::agent
