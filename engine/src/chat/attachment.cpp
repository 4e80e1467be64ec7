#include "engine/src/chat/attachment.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "base/record/record_fields.hpp"
#include "engine/src/rt/text_rules.hpp"

namespace pellakin::chat {
namespace {

// SQLite would quietly convert a value of the wrong type; a row of another shape is an error.
Status expect_type(const sqlite::Statement& row, int col, int type, bool nullable) {
  int have = row.column_type(col);
  if (have == type || (nullable && have == SQLITE_NULL)) return {};
  return failf("Invalid column type at index {} ({})", col, row.column_name(col));
}

constexpr record::Field<Attachment> attachment_fields[] = {
    {"id", &Attachment::id},     {"agentId", &Attachment::agent_id}, {"messageId", &Attachment::message_id},
    {"name", &Attachment::name}, {"mime", &Attachment::mime},        {"size", &Attachment::size},
    {"kind", &Attachment::kind}, {"createdAt", &Attachment::created_at},
};

}  // namespace

Result<Attachment> attachment_from_row(const sqlite::Statement& row) {
  const struct {
    int type;
    bool nullable;
  } shape[] = {{SQLITE_INTEGER, false}, {SQLITE_TEXT, false}, {SQLITE_INTEGER, true}, {SQLITE_TEXT, false},
               {SQLITE_TEXT, false},    {SQLITE_INTEGER, false}, {SQLITE_TEXT, false}, {SQLITE_INTEGER, false}};
  if (row.column_count() < 8) return fail("Invalid column index 7");
  for (int col = 0; col < 8; ++col) {
    if (auto ok = expect_type(row, col, shape[col].type, shape[col].nullable); !ok) return std::unexpected(ok.error());
  }
  return Attachment{row.int64(0), row.text(1), row.opt_int64(2), row.text(3),
                    row.text(4),  row.int64(5), row.text(6),     row.int64(7)};
}

Json attachment_json(const Attachment& a) { return record::to_json<Attachment>(a, attachment_fields); }

namespace detail {

Status expect_parameter_count(sqlite::Statement& st, int count) {
  int needed = sqlite3_bind_parameter_count(st.raw());
  if (needed != count) return failf("Wrong number of parameters passed to query. Got {}, needed {}", count, needed);
  return {};
}

Result<std::optional<Attachment>> step_attachment_row(sqlite::Statement& st) {
  auto has = st.step();
  if (!has) return std::unexpected(has.error().message);
  if (!*has) return std::optional<Attachment>();
  auto a = attachment_from_row(st);
  if (!a) return std::unexpected(a.error());
  return std::optional<Attachment>(std::move(*a));
}

}  // namespace detail

Result<std::optional<Attachment>> fetch_attachment_row(sqlite::Statement& st, int64_t id) {
  return fetch_attachment_row_params(st, id);
}

Result<std::optional<std::string>> attachment_name(sqlite::Database& db, int64_t attachment_id) {
  auto name = db.query_value<std::string>("SELECT name FROM attachments WHERE id = ?1", attachment_id);
  if (!name) return std::unexpected(name.error().message);
  return *name;
}

Status link_attachments(sqlite::Database& db, const std::string& agent_id, int64_t message_id,
                        const std::vector<int64_t>& attachment_ids) {
  for (int64_t id : attachment_ids) {
    auto st = db.cached("UPDATE attachments SET message_id = ?3 WHERE id = ?1 AND agent_id = ?2 AND message_id IS NULL");
    if (!st) return std::unexpected(st.error().message);
    if (auto b = (*st)->bind_all(id, agent_id, message_id); !b) return std::unexpected(b.error().message);
    auto changed = (*st)->run();
    if (!changed) return std::unexpected(changed.error().message);
    if (*changed == 0) return fail("Unknown attachment");
  }
  return {};
}

namespace {

Result<std::vector<Attachment>> collect(sqlite::Result<sqlite::Statement> st) {
  if (!st) return std::unexpected(st.error().message);
  std::vector<Attachment> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) return out;
    auto a = attachment_from_row(*st);
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
  }
}

}  // namespace

Result<std::vector<Attachment>> thread_attachments(sqlite::Database& db, int64_t thread_id) {
  return collect(db.query(fmt::format("SELECT {} FROM attachments WHERE message_id IN "
                                      "(SELECT id FROM messages WHERE thread_id = ?1)",
                                      attachment_columns),
                          thread_id));
}

Result<std::vector<Attachment>> list_message_attachments(sqlite::Database& db, int64_t message_id) {
  return collect(db.query(fmt::format("SELECT {} FROM attachments WHERE message_id = ?1 ORDER BY id", attachment_columns),
                          message_id));
}

Result<std::vector<Attachment>> main_chat_attachments(sqlite::Database& db, const std::string& agent_id) {
  return collect(db.query(fmt::format("SELECT {} FROM attachments WHERE message_id IN "
                                      "(SELECT id FROM messages WHERE agent_id = ?1 AND thread_id IS NULL)",
                                      attachment_columns),
                          agent_id));
}

Result<std::vector<Attachment>> load_task_attachments(sqlite::Database& db, int64_t task_id) {
  return collect(db.query(fmt::format("SELECT {} FROM attachments WHERE message_id IN "
                                      "(SELECT id FROM messages WHERE task_id = ?1) ORDER BY id",
                                      attachment_columns),
                          task_id));
}

Result<std::vector<Attachment>> attachments_in_message_range(sqlite::Database& db, const std::string& agent_id,
                                                             int64_t low, int64_t high) {
  return collect(db.query(fmt::format("SELECT {} FROM attachments WHERE agent_id = ?1 AND message_id BETWEEN ?2 AND ?3 "
                                      "ORDER BY id",
                                      attachment_columns),
                          agent_id, low, high));
}

bool is_safe_agent_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::filesystem::path> attachments_dir(const std::filesystem::path& data_dir, std::string_view agent_id) {
  if (!is_safe_agent_id(agent_id)) return fail(std::string(kInvalidAgentId));
  return data_dir / "attachments" / std::string(agent_id);
}

std::filesystem::path attachment_file_path(const std::filesystem::path& data_dir, const Attachment& a) {
  return data_dir / "attachments" / a.agent_id / fmt::format("{}-{}", a.id, rt::escape_path_chars(a.name));
}

Result<std::filesystem::path> checked_attachment_path(const std::filesystem::path& data_dir, const Attachment& a) {
  auto dir = attachments_dir(data_dir, a.agent_id);
  if (!dir) return std::unexpected(dir.error());
  return *dir / fmt::format("{}-{}", a.id, rt::escape_path_chars(a.name));
}

Status write_attachment_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(fs::errno_text(errno));
  // From here the file is ours: a failed write leaves no partial file behind.
  auto failed = [&](int err) -> Status {
    fd.reset();
    ::unlink(path.c_str());
    return fail(fs::errno_text(err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) return failed(errno);
  return {};
}

void delete_attachment_files(const std::filesystem::path& data_dir, const std::vector<Attachment>& attachments) {
  for (const auto& a : attachments) {
    auto path = checked_attachment_path(data_dir, a);
    if (!path) continue;
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

bool mime_chars_ok(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '+' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace pellakin::chat
