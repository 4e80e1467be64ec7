#pragma once
// Listing this machine's Claude Code sessions and turning one into an agent whose main chat
// holds the conversation and whose next run resumes that session.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "engine/src/agent/claude_transcripts.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::agent {

inline constexpr std::size_t kImportedMessageLimit = 1000;

struct ImportedMessage {
  std::string content;  // redacted
  std::string role;     // "user", "assistant" or "tool"
  int64_t created_at = 0;
  bool operator==(const ImportedMessage&) const = default;
};

// "Tool: {name}" for each tool-use block of a content array, in order.
std::vector<std::string> claude_tool_lines(const Json& content);

// The summary and the last 1000 messages of the newest file whose stem is exactly the id;
// nothing when there is none or it has no chat text.
std::optional<std::pair<ClaudeSessionSummary, std::vector<ImportedMessage>>> load_claude_session_for_import(
    const std::filesystem::path& sessions_dir, const std::string& session_id);

rt::Task<dispatch::CommandReply> list_claude_sessions_command(dispatch::CommandContext ctx, dispatch::Args);

struct ImportClaudeSessionRequest {
  std::string session_id;
  std::optional<std::string> name;
};
inline constexpr auto import_claude_session_args = dispatch::arg_fields<ImportClaudeSessionRequest>({
    dispatch::arg<&ImportClaudeSessionRequest::session_id>("session_id", dispatch::TextUse::system),
    dispatch::arg<&ImportClaudeSessionRequest::name>("name", dispatch::TextUse::system),
});
rt::Task<dispatch::CommandReply> import_claude_session_command(dispatch::CommandContext ctx,
                                                               ImportClaudeSessionRequest r);

}  // namespace pellakin::agent
