#pragma once
// Reading the Claude Code tool's own session transcripts (one JSON record a line, one folder per
// project under ~/.claude/projects). Only read, never written; every oddity of a file means fewer
// or shorter results, never an error.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace pellakin::agent {

// Lines longer than this are skipped unread; exactly this long is still parsed.
inline constexpr std::size_t kTranscriptLineLimit = 8u * 1024 * 1024;
inline constexpr std::size_t kTranscriptBuffer = 256u * 1024;
// Message texts longer than this are cut, with the note appended.
inline constexpr std::size_t kTranscriptTextLimit = 65536;
inline constexpr std::string_view kTruncatedNote = "\n[Truncated during import]";
inline constexpr std::size_t kSessionListFiles = 200;

struct ClaudeSessionSummary {
  std::string session_id;  // the file stem as written
  std::string title;
  std::string cwd;
  std::optional<std::string> model;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  uint32_t messages = 0;
};

// sessionId, title, cwd, messages, createdAt, updatedAt, model (null when none).
Json claude_session_json(const ClaudeSessionSummary& summary);

// 32 hex digits, 8-4-4-4-12, that form in braces, or behind "urn:uuid:" (prefix in any case).
bool is_uuid_text(std::string_view text);

// Regular *.jsonl files directly inside the project folders (links never followed), newest
// modification first; equal times keep listing order.
std::vector<std::filesystem::path> find_claude_session_files(const std::filesystem::path& sessions_dir);

// The records of one transcript in file order. Unreadable files give none; a read error ends it.
class ClaudeTranscript {
 public:
  explicit ClaudeTranscript(const std::filesystem::path& path);
  ~ClaudeTranscript();
  ClaudeTranscript(const ClaudeTranscript&) = delete;
  ClaudeTranscript& operator=(const ClaudeTranscript&) = delete;
  // The next record that is valid JSON, or nothing at the end.
  std::optional<Json> next();

 private:
  bool next_line(std::string& line, bool& too_long);
  int fd_ = -1;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

// "user" or "assistant" and neither a side-chain nor a meta record.
bool is_claude_chat_record(const Json& record);
// The record's `timestamp` read at fixed positions as UTC; nothing when unreadable.
std::optional<int64_t> claude_record_time_ms(const Json& record);
// The text of a message content: text blocks joined, trimmed, command and caveat texts dropped,
// long texts cut.
std::optional<std::string> claude_content_text(const Json& content);
// The `content` of the record's `message` object, or null.
const Json& claude_message_content(const Json& record);
// White space runs collapsed, ends trimmed, the first 160 characters; non-text gives "".
std::string short_label(const Json& value);

// Nothing when the stem is not a UUID or no chat record has text.
std::optional<ClaudeSessionSummary> read_claude_session_summary(const std::filesystem::path& path);

// The 200 newest files read; their summaries by last activity, newest first.
std::vector<ClaudeSessionSummary> collect_claude_sessions(const std::filesystem::path& sessions_dir);

}  // namespace pellakin::agent
