#pragma once
// Claude Code and Codex session lines read leniently into the few fields the time data needs:
// mistyped values read as absent, unknown keys are read over, message contents shrink to flags.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::desktop::agents {

struct CacheCreation {
  std::optional<int64_t> ephemeral_5m_input_tokens;
  std::optional<int64_t> ephemeral_1h_input_tokens;
};

struct UsageIteration {
  std::size_t position = 0;  // in the raw array, elements that are not objects counted too
  std::optional<std::string> type;
  std::optional<std::string> model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  std::optional<CacheCreation> cache_creation;
};

struct ClaudeUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  std::optional<CacheCreation> cache_creation;
  std::optional<std::string> service_tier;
  std::optional<std::string> inference_geo;
  std::optional<std::string> speed;
  std::vector<UsageIteration> iterations;
};

struct ClaudeContent {
  enum class State { plain, parts } state = State::plain;
  bool has_text = false;
  bool has_tool_result = false;
};

struct ClaudeMessage {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<ClaudeContent> content;
  std::optional<ClaudeUsage> usage;
};

struct ClaudeLine {
  std::optional<std::string> type, session_id, timestamp, version, cwd, git_branch, entrypoint, request_id;
  std::optional<bool> is_sidechain;
  std::optional<bool> is_meta;
  std::optional<ClaudeMessage> message;
  std::vector<std::string> unknown_keys;
};

struct CodexContent {
  uint32_t input_text_parts = 0;
  bool input_text_tagged = false;
};

struct CodexTokenUsage {
  int64_t input_tokens = 0;
  int64_t cached_input_tokens = 0;
  int64_t cache_write_input_tokens = 0;
  int64_t output_tokens = 0;
  std::optional<int64_t> total_tokens;
};

struct TokenCountInfo {
  std::optional<CodexTokenUsage> total_token_usage;
  std::optional<CodexTokenUsage> last_token_usage;
};

struct CodexPayload {
  std::optional<std::string> id, session_id, cwd, originator, cli_version, model, type, role;
  std::optional<CodexContent> content;
  std::optional<TokenCountInfo> info;
};

struct CodexLine {
  std::optional<std::string> timestamp;
  std::optional<std::string> type;
  std::optional<CodexPayload> payload;
  std::vector<std::string> unknown_keys;
};

// Nesting deeper than this makes the line unreadable.
inline constexpr std::size_t kTranscriptMaxDepth = 128;

// One line as a record, or why it is unreadable (not one well-formed JSON object).
Result<ClaudeLine> parse_claude_line(std::string_view line);
Result<CodexLine> parse_codex_line(std::string_view line);

}  // namespace pellakin::desktop::agents
