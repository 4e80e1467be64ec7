#include "engine/src/workspace/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/crypto/base64.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/workspace/folder_resolution.hpp"
#include "engine/src/workspace/workspace_paths.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::workspace {

namespace {

constexpr uint64_t media_cap = 5 * 1024 * 1024;
constexpr uint64_t text_byte_cap = 64ull * 1024 * 1024;
constexpr uint64_t sniff_bytes = 8192;
constexpr int64_t reader_default_limit = 200000;

// Reads from the current position until the end or `cap` bytes in all are in `buf`.
Result<std::size_t> read_to_end_limited(int fd, std::string& buf, uint64_t cap) {
  std::size_t added = 0;
  char chunk[65536];
  while (buf.size() < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(sizeof chunk, cap - buf.size()));
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fs::errno_text(errno));
    if (n == 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    added += static_cast<std::size_t>(n);
  }
  return added;
}

std::string read_reply(std::string_view kind, const std::optional<std::string>& text,
                       const std::optional<std::string>& data_url, uint64_t size, bool truncated) {
  Json o = Json::object();
  o["kind"] = std::string(kind);
  o["text"] = text ? Json(*text) : Json(nullptr);
  o["dataUrl"] = data_url ? Json(*data_url) : Json(nullptr);
  o["size"] = size;
  o["truncated"] = truncated;
  return json::write(o);
}

uint64_t saturating_window_cap(uint64_t offset, uint64_t limit) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const uint64_t sum = offset > max - limit ? max : offset + limit;
  const uint64_t times4 = sum > max / 4 ? max : sum * 4;
  return std::min(times4, text_byte_cap);
}

}  // namespace

Result<TextWindow> read_text_window(int fd, uint64_t size, uint64_t offset, uint64_t limit) {
  const uint64_t cap = saturating_window_cap(offset, limit);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min(size, cap)));
  auto read = read_to_end_limited(fd, bytes, cap);
  if (!read) return std::unexpected(read.error());
  std::string decoded = text::lossy_utf8(bytes);
  const bool cut = bytes.size() < size;
  // A character split by the cap decodes to U+FFFD at the end.
  if (cut) {
    while (decoded.ends_with("\xEF\xBF\xBD")) decoded.resize(decoded.size() - 3);
  }
  std::string_view rest = decoded;
  for (uint64_t i = 0; i < offset && !rest.empty(); ++i) {
    std::size_t pos = 0;
    text::next_code_point(rest, pos);
    rest.remove_prefix(pos);
  }
  std::size_t taken = 0;
  for (uint64_t i = 0; i < limit && taken < rest.size(); ++i) text::next_code_point(rest, taken);
  TextWindow window{std::string(rest.substr(0, taken)), taken < rest.size() || cut};
  return window;
}

Result<std::string> workspace_file_read(const std::string& root, const std::string& path, uint64_t offset,
                                        uint64_t limit) {
  // The metadata first: a pipe or a device is answered without being opened, so no reader
  // waits for a writer that never comes.
  struct stat checked {};
  if (::lstat(path.c_str(), &checked) != 0) return fail("File not found");
  if (S_ISDIR(checked.st_mode)) return fail("Path is a folder");
  // The path was made canonical a moment ago: a link in its place now was swapped in since.
  if (S_ISLNK(checked.st_mode)) return fail("File not found");
  if (!S_ISREG(checked.st_mode)) return read_reply("binary", std::nullopt, std::nullopt, static_cast<uint64_t>(checked.st_size), false);

  // Then the file checked, and only it: opened below the root without following a link, and the
  // same file (device and inode) as the one whose metadata was read.
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return fail("File not found");
  const std::string_view below = std::string_view(path).substr(std::min(path.size(), root.size()));
  auto opened = fs::open_beneath(root_fd.get(), below, {O_RDONLY | O_NONBLOCK, 0, false});
  if (!opened) return fail("File not found");
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != checked.st_dev || st.st_ino != checked.st_ino) return fail("File not found");
  if (S_ISDIR(st.st_mode)) return fail("Path is a folder");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode)) return read_reply("binary", std::nullopt, std::nullopt, size, false);

  if (auto media = mime_by_extension(path)) {
    if (size > media_cap) return read_reply(media->category, std::nullopt, std::nullopt, size, true);
    std::string bytes;
    auto read = read_to_end_limited(fd, bytes, media_cap);
    if (!read) return std::unexpected(read.error());
    std::string url = fmt::format("data:{};base64,{}", media->mime, crypto::base64_encode(bytes));
    return read_reply(media->category, std::nullopt, url, size, false);
  }

  std::string head;
  auto sniffed = read_to_end_limited(fd, head, sniff_bytes);
  if (!sniffed) return std::unexpected(sniffed.error());
  if (head.find('\0') != std::string::npos) return read_reply("binary", std::nullopt, std::nullopt, size, false);
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(fs::errno_text(errno));
  auto window = read_text_window(fd, size, offset, limit);
  if (!window) return std::unexpected(window.error());
  return read_reply("text", window->text, std::nullopt, size, window->truncated);
}

rt::Task<dispatch::CommandReply> read_workspace_file_command(dispatch::CommandContext ctx, ReadWorkspaceFileRequest r) {
  const uint64_t from = r.offset.value_or(0) > 0 ? static_cast<uint64_t>(*r.offset) : 0;
  const uint64_t count =
      static_cast<uint64_t>(std::clamp<int64_t>(r.limit.value_or(reader_default_limit), 0, reader_default_limit));
  // Named first: g++ 12 destroys a temporary inside a co_await twice.
  auto blocking_job0 = rt::run_blocking([core = ctx.core, id = std::move(r.agent_id), thread = r.thread_id,
                                         rel = std::move(r.path), from, count]() -> Result<std::string> {
    auto root = resolve_workspace_folder(*core, id, thread);
    if (!root) return std::unexpected(root.error());
    auto resolved = resolve_workspace_path(*root, rel);
    if (!resolved) return std::unexpected(resolved.error());
    return workspace_file_read(*root, *resolved, from, count);
  });
  co_return co_await std::move(blocking_job0);
}

}  // namespace pellakin::workspace
