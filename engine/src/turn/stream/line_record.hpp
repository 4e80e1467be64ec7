#pragma once
// What one output line of an agent program (`claude` stream-json, `codex exec --json`) yields.
// The readers look at one line at a time and keep nothing between lines: appending deltas,
// adding usage up and closing tool steps belong to the caller.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.hpp"
#include "engine/src/chat/message.hpp"
#include "engine/src/run/step.hpp"

namespace pellakin::turn {

struct LineMessage {
  std::string role;  // "assistant", "system" or "tool"
  std::string content;
  std::optional<run::Step> step;
  std::optional<std::string> tool_use_id;  // a claude tool call whose result comes later
  bool operator==(const LineMessage&) const = default;
};

struct ModelUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t cache_write_1h_tokens = 0;
  double cost_usd = 0;
  bool operator==(const ModelUsage&) const = default;
};

struct TurnUsage {
  std::optional<double> cost_usd;
  std::optional<int64_t> duration_ms;
  std::optional<double> total_cost_usd;
  std::optional<std::map<std::string, ModelUsage>> model_usage;  // never empty when present
  std::optional<std::string> main_model;
  std::optional<std::string> session_id;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t cache_write_1h_tokens = 0;  // never more than cache_write_tokens
  bool per_turn = false;              // figures of this turn alone, not the program's running totals
  bool cumulative_models = false;
  bool operator==(const TurnUsage&) const = default;
};

struct MessageUsage {
  int64_t input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  bool operator==(const MessageUsage&) const = default;
};

// The report becomes the compaction record of the system note about it.
using Compaction = chat::Compaction;

struct ToolResult {
  std::string tool_use_id;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};

struct AgentStarted {
  std::string tool_use_id;
  std::string description;  // one line, at most 200 characters
  bool operator==(const AgentStarted&) const = default;
};
struct TaskStarted {
  std::string tool_use_id;
  std::string task_id;
  std::optional<std::string> description;
  bool operator==(const TaskStarted&) const = default;
};
struct TaskProgress {
  std::string tool_use_id;
  std::optional<int64_t> tool_uses;
  std::optional<int64_t> duration_ms;
  bool operator==(const TaskProgress&) const = default;
};
struct AgentActivity {
  std::string parent_tool_use_id;
  bool operator==(const AgentActivity&) const = default;
};
struct TaskNotification {
  std::string tool_use_id;
  std::string status;  // "completed", "failed" or "stopped"
  std::optional<int64_t> tool_uses;
  std::optional<int64_t> duration_ms;
  bool operator==(const TaskNotification&) const = default;
};
struct TaskUpdated {
  std::string task_id;
  std::string status;
  bool operator==(const TaskUpdated&) const = default;
};
using SubagentEvent = std::variant<AgentStarted, TaskStarted, TaskProgress, AgentActivity, TaskNotification, TaskUpdated>;

struct CommandRun {
  std::optional<std::string> tool_use_id;
  std::string command;  // at most 8192 bytes
  bool operator==(const CommandRun&) const = default;
};
struct FileEdit {
  std::string path;
  bool operator==(const FileEdit&) const = default;
};
struct ToolOutput {
  std::optional<std::string> tool_use_id;
  std::string output;  // at most 8192 bytes
  bool operator==(const ToolOutput&) const = default;
};
using ToolActivity = std::variant<CommandRun, FileEdit, ToolOutput>;

struct RateWindow {
  std::string name;                    // 1 to 40 letters, digits or "_"
  std::optional<double> utilization;   // 0 to 100
  std::optional<int64_t> resets_at_ms;
  bool rejected = false;
  bool operator==(const RateWindow&) const = default;
};

// Stored with the members "tool" and "command".
struct Denial {
  std::string tool;
  std::optional<std::string> command;  // at most 500 characters
  bool operator==(const Denial&) const = default;
};

// Stored with the members "text" and "state".
struct TodoItem {
  std::string text;   // at most 500 characters, secrets masked
  std::string state;  // "pending", "active" or "done"
  bool operator==(const TodoItem&) const = default;
};

inline constexpr std::size_t max_rate_windows = 8;

struct ParsedLine {
  std::optional<std::string> session_id;
  bool ready = false;  // claude's init line: its MCP servers are started
  std::vector<LineMessage> messages;
  std::optional<std::string> text_delta;
  std::optional<std::string> thinking_delta;
  bool message_start = false;
  bool block_stop = false;
  std::optional<std::string> replayed_user_text;
  std::optional<TurnUsage> usage;
  bool finished = false;
  bool failed = false;
  std::optional<int64_t> context_tokens;
  std::optional<int64_t> result_context_tokens;
  std::optional<MessageUsage> message_usage;
  std::optional<int64_t> context_window;
  std::optional<Compaction> compaction;
  std::vector<ToolResult> tool_results;
  std::vector<SubagentEvent> subagent_events;
  std::vector<Denial> denials;
  std::vector<ToolActivity> tool_activity;
  std::vector<RateWindow> rate_windows;
  std::optional<std::vector<TodoItem>> todos;
  bool used_network_tool = false;
  bool operator==(const ParsedLine&) const = default;
};

// One line of the program's standard output, without its line ending. A line that is not
// exactly one JSON value (or repeats a member name) yields the empty record.
ParsedLine parse_cli_line(bool is_codex, std::string_view line);

// The first line that is not blank, trimmed, cut to 200 characters; empty when there is none.
std::string first_nonempty_line(std::string_view text);

// The step of a tool line: its name is the text before the first ":".
run::Step make_tool_step(std::string_view text, std::string_view status);

// Texts kept for tools: at most 8192 bytes, cut back to a whole character.
std::string cap_tool_text(std::string_view text);

}  // namespace pellakin::turn
