#include "engine/src/chat/attachment_save.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "base/fs/fd.hpp"
#include "base/fs/file_copy.hpp"
#include "base/fs/files.hpp"
#include "engine/src/chat/attachment.hpp"
#include "engine/src/rt/text_rules.hpp"

namespace pellakin::chat {

std::pair<std::string, std::string> saved_name_parts(std::string_view name) {
  if (name.empty()) return {"file", ""};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

Result<std::string> save_attachment(core::Core& core, int64_t attachment_id) {
  auto row = core.with_db([&](sqlite::Database& db) -> Result<std::optional<Attachment>> {
    static const std::string sql = fmt::format("SELECT {} FROM attachments WHERE id = ?1", attachment_columns);
    auto st = db.cached(sql);
    if (!st) return fail(st.error().message);
    return fetch_attachment_row(**st, attachment_id);
  });
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("Unknown attachment");
  const Attachment& attachment = **row;

  const char* home = std::getenv("HOME");
  // An empty HOME would put the Downloads folder wherever the engine happens to run.
  if (home == nullptr || *home == '\0') return fail("Downloads folder not found");
  const std::filesystem::path folder = std::filesystem::path(home) / "Downloads";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());

  auto source_path = checked_attachment_path(core.data_dir, attachment);
  if (!source_path) return fail("Unknown attachment");
  UniqueFd source(::open(source_path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!source) return fail("Unknown attachment");

  const auto [stem, extension] = saved_name_parts(rt::escape_path_chars(attachment.name));
  for (int n = 0; n <= 999; ++n) {
    const std::filesystem::path target =
        folder / (n == 0 ? stem + extension : fmt::format("{} ({}){}", stem, n, extension));
    // Created new or not at all: another save or program may pick names in the same folder.
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) {
      if (errno == EEXIST) continue;
      return fail(fs::errno_text(errno));
    }
    auto copied = fs::copy_file_data(source.get(), out.get());
    const int close_error = ::close(out.release()) == 0 ? 0 : errno;
    if (!copied || close_error != 0) {
      ::unlink(target.c_str());
      return fail(copied ? fs::errno_text(close_error) : copied.error());
    }
    return target.string();
  }
  return fail("Could not find a free file name");
}

}  // namespace pellakin::chat
