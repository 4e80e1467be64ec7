#pragma once
// Attachment rows, their JSON form and their files: data folder/attachments/<agent>/<id>-<name>.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::chat {

struct Attachment {
  int64_t id = 0;
  std::string agent_id;
  std::optional<int64_t> message_id;  // absent while staged
  std::string name;                   // the stored (sanitized) file name
  std::string mime;
  int64_t size = 0;
  std::string kind;  // "image" or "file"
  int64_t created_at = 0;
  bool operator==(const Attachment&) const = default;
};

// The column list every query that builds an Attachment selects, in this order.
inline constexpr std::string_view attachment_columns = "id, agent_id, message_id, name, mime, size, kind, created_at";

// Reads the eight columns of `attachment_columns` from the current row.
Result<Attachment> attachment_from_row(const sqlite::Statement& row);

// id, agentId, messageId, name, mime, size, kind, createdAt.
Json attachment_json(const Attachment& a);

// Binds the parameters (their number must match the statement's), steps once and maps the row;
// nothing when there is no row (callers answer "Unknown attachment").
template <class... A>
Result<std::optional<Attachment>> fetch_attachment_row_params(sqlite::Statement& st, const A&... args);
Result<std::optional<Attachment>> fetch_attachment_row(sqlite::Statement& st, int64_t id);

// The stored name of an attachment, or nothing when there is no such row.
Result<std::optional<std::string>> attachment_name(sqlite::Database& db, int64_t attachment_id);

// Attaches staged attachments of the agent to a message, in order; "Unknown attachment" at the
// first one that is missing, another agent's or already attached. Run inside the caller's
// transaction so that a failure links nothing.
Status link_attachments(sqlite::Database& db, const std::string& agent_id, int64_t message_id,
                        const std::vector<int64_t>& attachment_ids);

// The attachments of every message of the thread.
Result<std::vector<Attachment>> thread_attachments(sqlite::Database& db, int64_t thread_id);

// The attachments of one message, in attachment id order.
Result<std::vector<Attachment>> list_message_attachments(sqlite::Database& db, int64_t message_id);

// The attachments of every message of the agent's main chat.
Result<std::vector<Attachment>> main_chat_attachments(sqlite::Database& db, const std::string& agent_id);

// The attachments of every message of a task, in attachment id order.
Result<std::vector<Attachment>> load_task_attachments(sqlite::Database& db, int64_t task_id);

// The agent's attachments whose message id lies in [low, high], in id order.
Result<std::vector<Attachment>> attachments_in_message_range(sqlite::Database& db, const std::string& agent_id,
                                                             int64_t low, int64_t high);

// Agent ids become folder names: only ASCII letters, digits, "_" and "-" are allowed there.
bool is_safe_agent_id(std::string_view agent_id);
inline constexpr std::string_view kInvalidAgentId = "Invalid agent id";

// data folder/attachments/<agent>; refused for an agent id that is not a plain name.
Result<std::filesystem::path> attachments_dir(const std::filesystem::path& data_dir, std::string_view agent_id);
// data folder/attachments/<agent>/<id>-<name after escape_path_chars>. Callers that touch the
// file go through checked_attachment_path.
std::filesystem::path attachment_file_path(const std::filesystem::path& data_dir, const Attachment& attachment);
Result<std::filesystem::path> checked_attachment_path(const std::filesystem::path& data_dir,
                                                      const Attachment& attachment);

// Creates the file as a new one (an existing file is an error and stays as it is), mode 0600,
// with all the bytes; a failed write removes what it wrote.
Status write_attachment_file(const std::filesystem::path& path, std::string_view bytes);

// Removes each attachment's file; missing or stubborn files are skipped.
void delete_attachment_files(const std::filesystem::path& data_dir, const std::vector<Attachment>& attachments);

// Every byte an ASCII letter or digit or one of "/.+-_"; an empty text passes.
bool mime_chars_ok(std::string_view text);

// ---- implementation of the templates

namespace detail {
Status expect_parameter_count(sqlite::Statement& st, int count);
Result<std::optional<Attachment>> step_attachment_row(sqlite::Statement& st);
}  // namespace detail

template <class... A>
Result<std::optional<Attachment>> fetch_attachment_row_params(sqlite::Statement& st, const A&... args) {
  if (auto n = detail::expect_parameter_count(st, static_cast<int>(sizeof...(A))); !n) return std::unexpected(n.error());
  if (auto b = st.bind_all(args...); !b) return std::unexpected(b.error().message);
  return detail::step_attachment_row(st);
}

}  // namespace pellakin::chat
