#pragma once
// Attachment rows as the thread code reads them, their files, and the title rules of threads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::coding_git {

struct Attachment {
  int64_t id = 0;
  std::string agent_id;
  std::optional<int64_t> message_id;  // absent while staged
  std::string name;                   // the stored (sanitized) file name
  std::string mime;
  int64_t size = 0;
  std::string kind;
  int64_t created_at = 0;
  bool operator==(const Attachment&) const = default;
};

// The column list every query that builds an Attachment selects, in this order.
inline constexpr std::string_view attachment_columns = "id, agent_id, message_id, name, mime, size, kind, created_at";

// Reads the eight columns of `attachment_columns` from the current row.
Result<Attachment> attachment_from_row(const sqlite::Statement& row);

// The stored name of an attachment, or nothing when there is no such row.
Result<std::optional<std::string>> attachment_name(sqlite::Database& db, int64_t attachment_id);

// Attaches staged attachments of the agent to a message, in order; "Unknown attachment" at the
// first one that is missing, another agent's or already attached. Run inside the caller's
// transaction so that a failure links nothing.
Status link_attachments(sqlite::Database& db, const std::string& agent_id, int64_t message_id,
                        const std::vector<int64_t>& attachment_ids);

// The attachments of every message of the thread.
Result<std::vector<Attachment>> thread_attachments(sqlite::Database& db, int64_t thread_id);

// data folder/attachments/<agent>/<id>-<name after escape_path_chars>.
std::filesystem::path attachment_file_path(const std::filesystem::path& data_dir, const Attachment& attachment);

// Removes each attachment's file; missing or stubborn files are skipped.
void delete_attachment_files(const std::filesystem::path& data_dir, const std::vector<Attachment>& attachments);

// A thread title to store: trimmed, 1 to 200 characters, secrets masked; else
// "Thread title is required" or "Thread title is too long".
Result<std::string> check_thread_title(std::string_view title);

// An automatic title from the first non-blank line: itself up to 60 characters, else its first
// 59 (trailing space removed) and an ellipsis.
std::optional<std::string> title_from_text(std::string_view text);

}  // namespace pellakin::coding_git
