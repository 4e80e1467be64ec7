#include "engine/src/chat/attachment_commands.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/crypto/base64.hpp"
#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/rt/text_rules.hpp"

namespace pellakin::chat {
namespace {

// The payload of a data URL ("data:<type>;base64,<payload>"), or the whole text.
std::string_view base64_payload(std::string_view text) {
  if (text.size() > 4 && text.starts_with("data:")) {
    auto comma = text.find(',', 5);
    return comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return text;
}

// Standard Base64, padding optional; nothing else inside (no white space either).
std::optional<std::string> decode_base64(std::string_view payload) {
  std::string_view body = payload;
  while (body.ends_with('=')) body.remove_suffix(1);
  if (payload.size() - body.size() > 2) return std::nullopt;
  for (const char *p = body.data(), *end = p + body.size(); p != end; ++p) {
    const char c = *p;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  return crypto::base64_decode(payload);
}

std::optional<std::string> image_mime(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kImages{{
      {"png", "image/png"}, {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"}}};
  for (const auto& [k, v] : kImages) {
    if (word == k) return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

MimeKind choose_mime_kind(std::string_view mime_argument, std::string_view clean_name) {
  std::string_view base = mime_argument.substr(0, mime_argument.find(';'));
  std::string mime = text::ascii_lower(text::trim(base));
  if (mime.starts_with("image/")) {
    if (auto m = image_mime(std::string_view(mime).substr(6))) return {*m, "image"};
  }
  if (auto dot = clean_name.rfind('.'); dot != std::string_view::npos) {
    if (auto m = image_mime(text::ascii_lower(clean_name.substr(dot + 1)))) return {*m, "image"};
  }
  auto slash = mime.find('/');
  bool well_formed = mime.size() <= 100 && slash != std::string::npos && mime.find('/', slash + 1) == std::string::npos &&
                     slash > 0 && slash + 1 < mime.size() && mime_chars_ok(mime);
  return {well_formed ? mime : "application/octet-stream", "file"};
}

Result<Attachment> stage_attachment(core::Core& core, const std::string& agent_id, std::string_view name,
                                    const std::optional<std::string>& mime, std::string_view data_base64) {
  auto agent = core.with_db([&](sqlite::Database& db) { return agent::load_agent(db, agent_id); });
  if (!agent || !*agent) return fail("agent not found");
  // The id becomes a folder name: refuse it before any file is touched.
  auto dir = attachments_dir(core.data_dir, agent_id);
  if (!dir) return std::unexpected(dir.error());

  std::string_view payload = base64_payload(data_base64);
  if (payload.size() > kMaxAttachmentBase64) return fail("Attachment is too large");
  auto bytes = decode_base64(payload);
  if (!bytes) return fail("Invalid attachment data");
  if (bytes->size() > kMaxAttachmentBytes) return fail("Attachment is too large");

  std::string clean = rt::sanitize_attachment_name(name);
  MimeKind mk = choose_mime_kind(mime.value_or(""), clean);

  if (auto made = fs::create_dirs(dir->parent_path(), 0700); !made) return std::unexpected(made.error());
  if (auto made = fs::create_dirs(*dir, 0700); !made) return std::unexpected(made.error());

  auto row = core.with_db([&](sqlite::Database& db) -> Result<Attachment> {
    auto st = db.prepare(fmt::format("INSERT INTO attachments (agent_id, name, mime, size, kind, created_at) "
                                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6) RETURNING {}",
                                     attachment_columns));
    if (!st) return std::unexpected(st.error().message);
    auto a = fetch_attachment_row_params(*st, agent_id, clean, mk.mime, static_cast<int64_t>(bytes->size()), mk.kind,
                                         now_unix_ms());
    if (!a) return std::unexpected(a.error());
    if (!*a) return fail("Query returned no rows");
    return std::move(**a);
  });
  if (!row) return row;

  auto path = checked_attachment_path(core.data_dir, *row);
  Status written = path ? write_attachment_file(*path, *bytes) : Status(std::unexpected(path.error()));
  if (!written) {
    core.with_db([&](sqlite::Database& db) { (void)db.execute("DELETE FROM attachments WHERE id = ?1", row->id); });
    return std::unexpected(written.error());
  }
  return row;
}

Result<AttachmentData> get_attachment(core::Core& core, int64_t id, const std::string& agent_id) {
  auto row = core.with_db([&](sqlite::Database& db) -> Result<Attachment> {
    auto st = db.prepare(fmt::format("SELECT {} FROM attachments WHERE id = ?1", attachment_columns));
    if (!st) return std::unexpected(st.error().message);
    auto a = fetch_attachment_row(*st, id);
    if (!a) return std::unexpected(a.error());
    // Another agent's attachment is not this caller's to read.
    if (!*a || (*a)->agent_id != agent_id) return fail("Unknown attachment");
    return std::move(**a);
  });
  if (!row) return std::unexpected(row.error());
  if (row->size > kMaxPreviewBytes) return fail("Too large to preview");
  auto path = checked_attachment_path(core.data_dir, *row);
  if (!path) return std::unexpected(path.error());
  auto bytes = fs::read_file(*path);
  if (!bytes) return std::unexpected(bytes.error());
  return AttachmentData{row->mime, crypto::base64_encode(*bytes)};
}

Status delete_attachment(core::Core& core, int64_t id) {
  auto row = core.with_db([&](sqlite::Database& db) -> Result<Attachment> {
    auto st =
        db.prepare(fmt::format("DELETE FROM attachments WHERE id = ?1 AND message_id IS NULL RETURNING {}", attachment_columns));
    if (!st) return std::unexpected(st.error().message);
    auto a = fetch_attachment_row(*st, id);
    if (!a) return std::unexpected(a.error());
    if (!*a) return fail("Unknown attachment");
    return std::move(**a);
  });
  if (!row) return std::unexpected(row.error());
  delete_attachment_files(core.data_dir, {*row});
  return {};
}

}  // namespace pellakin::chat
