#pragma once
// The runner protocol's lines: what the engine writes to the desktop app (ready, status,
// set_result, ask, fatal) and how it reads the app's set lines. Every line is a compact JSON
// object with its keys in byte order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.hpp"
#include "versions.hpp"
#include "engine/src/runner/claude_state.hpp"

namespace pellakin::runner {

// The usage limit that holds queued runs back.
struct RunLimit {
  std::string kind;                // five_hour, weekly, daily_tokens, plan_window or provider_outage
  std::optional<int64_t> resets_at;  // Unix ms
};

// The run that uses the computer now.
struct ComputerActive {
  int64_t actions = 0;
  std::string agent;
  int64_t since_ms = 0;
};

struct RunnerStatus {
  uint64_t agents = 0;
  std::vector<std::string> allowed_domains;
  std::optional<ClaudeState> claude;
  std::string computer_access = "protected";
  bool computer_access_supported = true;
  std::optional<ComputerActive> computer_active;
  bool computer_use = false;
  std::vector<std::string> computer_use_missing;
  bool computer_use_supported = true;
  Json context = Json::object();
  std::vector<Json> deploy_ended;
  std::optional<std::string> dev_folder;
  std::vector<Json> dev_folders;
  bool dev_supported = true;
  Json github_sign_in = nullptr;
  std::optional<RunLimit> limit;
  bool paused = false;
  uint64_t running = 0;
  uint8_t state = 5;
};

// "online", "outdated", "offline", "error", "unauthorized" or "starting" (5 and anything else).
std::string_view state_word(uint8_t state);
// The sentence for the owner, or none.
std::optional<std::string_view> status_message(const RunnerStatus& status);

std::string ready_line();
std::string status_line(const RunnerStatus& status);
std::string set_result_line(std::string_view field, const std::optional<std::string>& error);
std::string ask_line(std::string_view id);
std::string fatal_line(std::string_view code, std::string_view message);

// The control words the loop obeys; anything else is ignored.
enum class ControlType { set, pause, resume, status, stop, stop_computer };
std::optional<ControlType> control_type(const Json& line);

// One set field as read: its value, or the reader's error for its set_result.
struct SetField {
  std::string name;
  Json value;
  std::optional<std::string> error;
};

struct SetMessage {
  enum class Kind { fields, keep_awake_only, nothing_known };
  Kind kind = Kind::nothing_known;
  std::optional<bool> keep_awake;
  bool computer_use_present = false;
  // The fields other than keep_awake, in the order they are handled.
  std::vector<SetField> fields;
};

SetMessage read_set_message(const Json& line);

}  // namespace pellakin::runner
