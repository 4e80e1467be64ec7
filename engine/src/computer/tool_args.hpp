#pragma once
// The computer tools' arguments as agents send them, turned into checked requests: one action,
// a wait, or the steps of a sequence. Every rule gives a value with its defaults filled in or one
// error text for the agent; nothing here is logged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::computer {

namespace act {
struct Status {};
struct ListApps {};
struct ListWindows {
  std::optional<std::string> app;
};
struct Snapshot {
  std::optional<std::string> app, window, root;
  bool interactive_only = true;
};
struct Click {
  std::string ref;
  bool physical = false;
};
struct SetValue {
  std::string ref;
  std::string text;
};
struct Key {
  std::string keys;
};
struct Type {
  std::string text;
};
struct Scroll {
  std::string direction;  // up, down, left or right
  uint32_t amount = 3;
  std::string ref;
};
struct OpenApp {
  std::string app;
};
struct OpenUrl {
  std::string url;
};
struct Region {
  int32_t x = 0, y = 0, width = 0, height = 0;
};
struct Screenshot {
  std::optional<Region> region;
};
enum class MouseKind { click, double_click, triple_click, right_click, middle_click, move, drag, scroll };
struct Mouse {
  MouseKind kind = MouseKind::click;
  int32_t x = 0, y = 0;                           // pixels of the last screenshot
  std::optional<std::pair<int32_t, int32_t>> to;  // drag only
  std::optional<std::string> direction;           // scroll only
  uint32_t amount = 3;
  std::vector<std::string> modifiers;  // sorted, no repeats: alt, cmd, ctrl, shift
  std::optional<std::string> why;
};
}  // namespace act

using ComputerAction = std::variant<act::Status, act::ListApps, act::ListWindows, act::Snapshot, act::Click,
                                    act::SetValue, act::Key, act::Type, act::Scroll, act::OpenApp, act::OpenUrl,
                                    act::Screenshot, act::Mouse>;

struct ScreenWait {
  enum class Kind { until_text, until_window, pause };
  Kind kind = Kind::pause;
  std::string text;
  std::optional<std::string> app;
  uint64_t ms = 0;  // the pause, or the time-out of an until kind
};

struct SequenceStep {
  std::string tool;  // without the engine's prefix
  std::optional<std::string> target;
  std::variant<ComputerAction, ScreenWait> request;
  std::optional<std::string> expect;
  bool optional = false;
};

// The log name of an action's kind ("status", ..., "mouse_drag").
std::string action_kind_name(const ComputerAction& action);
// The kinds that only read the screen.
bool is_read_action(const ComputerAction& action);

// The argument readers with their fixed texts.
Result<std::string> read_string_arg(const Json& args, std::string_view name);
Result<std::string> read_nonblank_arg(const Json& args, std::string_view name);
Result<std::string> read_text_arg(const Json& args);
std::optional<std::string> read_optional_trimmed(const Json& args, std::string_view name);
std::vector<int32_t> read_int_list(const Json& list);
Result<std::optional<std::string>> read_short_text(const Json& args, std::string_view name);
Result<std::optional<std::string>> read_step_short_text(const Json* step, const Json& args, std::string_view name);

Result<ComputerAction> check_tool_args(std::string_view tool, const Json& args);

struct TargetedArgs {
  Json args;
  std::optional<std::string> target;
};
// Target words in place of a ref: the arguments get the placeholder ref "0.target".
Result<TargetedArgs> check_target_arg(std::string_view tool, const Json& args, const Json* step);

Result<ScreenWait> check_wait_args(const Json& args);

// Step `n` (from 1) of `count`.
Result<SequenceStep> read_computer_request(const Json& step, std::size_t n, std::size_t count);
Result<std::vector<SequenceStep>> check_sequence_steps(const Json& args);

}  // namespace pellakin::computer
