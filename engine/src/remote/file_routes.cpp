#include "engine/src/remote/file_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/fs/beneath.hpp"
#include "base/fs/fd.hpp"
#include "engine/src/chat/attachment.hpp"
#include "engine/src/remote/audit.hpp"
#include "engine/src/remote/web_files.hpp"

namespace pellakin::remote {
namespace stdfs = std::filesystem;
using http::Reply;

namespace {

constexpr std::size_t file_piece = 65536;

// A 200 reply of `size` bytes from `file` (none for HEAD), read in pieces on the blocking pool as
// the client takes them: a large file is never held whole. A file that ends early or fails midway
// can only end the connection.
rt::Task<bool> send_file(http::Connection& conn, const http::Headers& headers, const Facts& facts,
                         std::shared_ptr<UniqueFd> file, uint64_t size) {
  std::string wire = http::reply_head(200, headers, facts.origin, facts.close);
  wire += "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  if (!co_await conn.write_all(wire)) co_return false;
  uint64_t sent = 0;
  while (sent < size && !facts.head_request) {
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(file_piece, size - sent));
    auto piece_task = rt::run_blocking([file, want, at = sent]() -> Result<std::string> {
      std::string buf(want, '\0');
      ssize_t n = ::pread(file->get(), buf.data(), want, static_cast<off_t>(at));
      if (n <= 0) return fail("short read");
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    });
    auto piece = co_await std::move(piece_task);
    if (!piece || !co_await conn.write_all(*piece)) co_return false;
    sent += piece->size();
  }
  co_return !facts.close;
}

struct Download {
  std::string name;
  std::string mime;
  std::shared_ptr<UniqueFd> file;
  uint64_t size = 0;
};

std::optional<Download> download_attachment_body(core::Core& core, const std::string& device_id, int64_t id) {
  auto row = core.with_db([&](sqlite::Database& db) -> std::optional<chat::Attachment> {
    auto st = db.query("SELECT " + std::string(chat::attachment_columns) + " FROM attachments WHERE id = ?1", id);
    if (!st) return std::nullopt;
    auto step = st->step();
    if (!step || !*step) return std::nullopt;
    auto a = chat::attachment_from_row(*st);
    if (!a) return std::nullopt;
    return std::move(*a);
  });
  core.with_db([&](sqlite::Database& db) { write_remote_audit(db, device_id, "/download", row ? "ok" : "error"); });
  if (!row) return std::nullopt;
  // Opened first, walking down from the attachments folder with no link followed anywhere on
  // the way, and then the open file checked: nothing swapped in between can be served.
  const stdfs::path root = core.data_dir / "attachments";
  const stdfs::path relative = chat::attachment_file_path(core.data_dir, *row).lexically_relative(root);
  auto opened = fs::open_below_path(root.string(), relative.generic_string(), {.flags = O_RDONLY});
  if (!opened) return std::nullopt;
  auto file = std::make_shared<UniqueFd>(std::move(*opened));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Download{row->name, row->mime, std::move(file), static_cast<uint64_t>(st.st_size)};
}

}  // namespace

rt::Task<bool> serve_web_app(http::Connection& conn, const http::RequestHead& head, std::shared_ptr<RemoteServer> server,
                             const Facts& facts) {
  if (!server->web_root) {
    if (head.path == "/" || head.path == "/index.html") {
      Reply r{.status = 200, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = std::string(no_web_app_text)};
      {
        auto reply_task = answer(conn, r, facts);
        co_return co_await std::move(reply_task);
      }
    }
    {
      auto reply_task = answer(conn, error_reply(404, "Not found"), facts);
      co_return co_await std::move(reply_task);
    }
  }
  auto file_task = rt::run_blocking([root = *server->web_root, path = head.path] { return web_app_file_body(root, path); });
  auto file = co_await std::move(file_task);
  if (!file || !*file) {
    auto reply_task = answer(conn, error_reply(404, "Not found"), facts);
    co_return co_await std::move(reply_task);
  }
  WebFile& found = **file;
  http::Headers headers{{"Content-Type", std::string(mime_for_path(found.path))},
                        {"Cache-Control", std::string(cache_control_for(found.path))},
                        {"X-Frame-Options", "DENY"}};
  if (found.file) {
    auto send_task = send_file(conn, headers, facts, std::move(found.file), found.size);
    co_return co_await std::move(send_task);
  }
  Reply r{.status = 200, .headers = std::move(headers), .body = std::move(found.content)};
  {
    auto reply_task = answer(conn, r, facts);
    co_return co_await std::move(reply_task);
  }
}

rt::Task<bool> serve_download(http::Connection& conn, const http::RequestHead& head, std::shared_ptr<RemoteServer> server,
                              const Facts& facts) {
  auto shown_task = shown_device(conn, head, server, facts);
  ShownDevice shown = co_await std::move(shown_task);
  if (!shown.device) co_return shown.keep_open;
  const auto& device = shown.device;
  auto id = download_attachment_id(head.path);
  if (!id) {
    auto reply_task = answer(conn, error_reply(404, "Unknown attachment"), facts);
    co_return co_await std::move(reply_task);
  }
  core::CorePtr core = server->core;
  auto found_task = rt::run_blocking(
      [core, device_id = device->id, id = *id] { return download_attachment_body(*core, device_id, id); });
  auto found = co_await std::move(found_task);
  if (!found || !*found) {
    auto reply_task = answer(conn, error_reply(404, "Unknown attachment"), facts);
    co_return co_await std::move(reply_task);
  }
  Download d = std::move(**found);

  http::Headers headers{{"Content-Type", download_mime(d.mime)},
                        {"Content-Disposition", content_disposition(d.name)},
                        {"Cache-Control", "no-store"}};
  auto send_task = send_file(conn, headers, facts, std::move(d.file), d.size);
  co_return co_await std::move(send_task);
}

}  // namespace pellakin::remote
