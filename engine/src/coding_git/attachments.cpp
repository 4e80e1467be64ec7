#include "engine/src/coding_git/attachments.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/rt/text_rules.hpp"

namespace pellakin::coding_git {
namespace {

// SQLite would quietly convert a value of the wrong type; a row of another shape is an error.
Status expect_type(const sqlite::Statement& row, int col, int type, bool nullable) {
  int have = sqlite3_column_type(row.raw(), col);
  if (have == type || (nullable && have == SQLITE_NULL)) return {};
  return failf("Invalid column type at index {} ({})", col, row.column_name(col));
}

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

Result<std::optional<std::string>> attachment_name(sqlite::Database& db, int64_t attachment_id) {
  auto name = db.query_value<std::string>("SELECT name FROM attachments WHERE id = ?1", attachment_id);
  if (!name) return std::unexpected(name.error().message);
  return *name;
}

Status link_attachments(sqlite::Database& db, const std::string& agent_id, int64_t message_id,
                        const std::vector<int64_t>& attachment_ids) {
  for (int64_t id : attachment_ids) {
    auto changed = db.execute(
        "UPDATE attachments SET message_id = ?3 WHERE id = ?1 AND agent_id = ?2 AND message_id IS NULL", id, agent_id,
        message_id);
    if (!changed) return std::unexpected(changed.error().message);
    if (*changed == 0) return fail("Unknown attachment");
  }
  return {};
}

Result<std::vector<Attachment>> thread_attachments(sqlite::Database& db, int64_t thread_id) {
  auto st = db.query(fmt::format("SELECT {} FROM attachments WHERE message_id IN "
                                 "(SELECT id FROM messages WHERE thread_id = ?1)",
                                 attachment_columns),
                     thread_id);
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

std::filesystem::path attachment_file_path(const std::filesystem::path& data_dir, const Attachment& a) {
  return data_dir / "attachments" / a.agent_id / fmt::format("{}-{}", a.id, rt::escape_path_chars(a.name));
}

void delete_attachment_files(const std::filesystem::path& data_dir, const std::vector<Attachment>& attachments) {
  for (const auto& a : attachments) {
    std::error_code ec;
    std::filesystem::remove(attachment_file_path(data_dir, a), ec);
  }
}

Result<std::string> check_thread_title(std::string_view title) {
  std::string_view t = text::trim(title);
  if (t.empty()) return fail("Thread title is required");
  if (text::char_count(t) > 200) return fail("Thread title is too long");
  return rt::redact_secrets(t);
}

std::optional<std::string> title_from_text(std::string_view input) {
  std::size_t pos = 0;
  while (pos <= input.size()) {
    std::size_t nl = input.find('\n', pos);
    std::string_view line = input.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) {
      if (text::char_count(line) <= 60) return std::string(line);
      std::size_t cut = 0;
      for (int i = 0; i < 59; ++i) text::next_code_point(line, cut);
      return std::string(text::trim_end(line.substr(0, cut))) + "\xe2\x80\xa6";
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

}  // namespace pellakin::coding_git
