#include "engine/src/acp/acp_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fs/beneath.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::acp {
namespace {

namespace stdfs = std::filesystem;

FileError error(std::string message) { return FileError{error_internal, std::move(message)}; }

std::optional<std::string> canonical(const std::string& path) {
  std::error_code ec;
  auto c = stdfs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c.string();
}

// The canonical form of the nearest existing part, and the components below it that do not
// exist yet.
std::optional<std::pair<std::string, std::vector<std::string>>> split_existing(std::string_view path) {
  std::string normal = sandbox::normalize_lexically(path);
  std::vector<std::string> missing;
  std::string at = normal;
  for (;;) {
    std::error_code ec;
    auto st = stdfs::symlink_status(at, ec);
    if (!ec && st.type() != stdfs::file_type::not_found) {
      auto c = canonical(at);
      if (!c) return std::nullopt;
      return std::pair{*c, std::vector<std::string>(missing.rbegin(), missing.rend())};
    }
    auto parent = sandbox::parent_folder(at);
    if (!parent) return std::nullopt;
    missing.emplace_back(sandbox::last_component(at));
    at = *parent;
  }
}

}  // namespace

std::expected<std::string, FileError> acp_read_target(const std::vector<std::string>& roots, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected(error(std::string(outside_workspace)));
  auto real = canonical(std::string(path));
  if (!real) return std::unexpected(FileError{error_not_found, "File not found"});
  for (const auto& root : roots) {
    if (root.empty()) continue;
    auto r = canonical(root);
    if (r && sandbox::path_within(*real, *r)) return std::move(*real);
  }
  return std::unexpected(error(std::string(outside_workspace)));
}

std::expected<std::string, FileError> acp_text_lines(std::string all, std::optional<uint64_t> line,
                                                     std::optional<uint64_t> limit) {
  if (all.size() > read_size_limit) return std::unexpected(error("File is too large"));
  if (!text::is_valid_utf8(all)) return std::unexpected(error("stream did not contain valid UTF-8"));
  if (!line && !limit) return all;
  uint64_t first = line.value_or(1);
  if (first == 0) first = 1;
  std::string out;
  uint64_t number = 0;
  uint64_t taken = 0;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find('\n', pos);
    std::size_t next = end == std::string::npos ? all.size() : end + 1;
    ++number;
    if (number >= first) {
      if (limit && taken >= *limit) break;
      out.append(all, pos, next - pos);
      ++taken;
    }
    pos = next;
  }
  return out;
}

std::expected<std::string, FileError> acp_read_text_file(const std::vector<std::string>& roots, std::string_view path,
                                                         std::optional<uint64_t> line, std::optional<uint64_t> limit) {
  auto real = acp_read_target(roots, path);
  if (!real) return std::unexpected(std::move(real.error()));
  std::error_code ec;
  auto size = stdfs::file_size(*real, ec);
  if (!ec && size > read_size_limit) return std::unexpected(error("File is too large"));
  auto bytes = pellakin::fs::read_file(*real);
  if (!bytes) return std::unexpected(error(bytes.error()));
  return acp_text_lines(std::move(*bytes), line, limit);
}

std::expected<void, FileError> acp_write_target(std::string_view workspace, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected(error(std::string(outside_workspace)));
  auto root = canonical(std::string(workspace));
  auto existing = split_existing(path);
  if (!root || !existing || !sandbox::path_within(existing->first, *root)) {
    return std::unexpected(error(std::string(outside_workspace)));
  }
  return {};
}

std::expected<void, FileError> acp_write_text_file(std::string_view workspace, std::string_view path,
                                                   std::string_view content) {
  if (auto ok = acp_write_target(workspace, path); !ok) return ok;
  auto root = canonical(std::string(workspace));
  auto existing = split_existing(path);
  if (!root || !existing) return std::unexpected(error(std::string(outside_workspace)));
  // Components from the workspace down: the existing part's (canonical, so without links at
  // the time of the check), then the missing ones.
  std::vector<std::string> parts;
  std::string below = existing->first.substr(root->size());
  for (const auto& c : sandbox::path_components(below)) {
    if (c != "/" && !c.empty()) parts.push_back(c);
  }
  for (const auto& c : existing->second) parts.push_back(c);
  if (parts.empty()) return std::unexpected(error("Is a directory"));
  for (const auto& c : parts) {
    if (c == "." || c == "..") return std::unexpected(error(std::string(outside_workspace)));
  }

  UniqueFd dir(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir) return std::unexpected(error(pellakin::fs::errno_text(errno)));
  std::string below_root;
  for (const auto& c : parts) below_root += (below_root.empty() ? "" : "/") + c;
  auto opened = pellakin::fs::open_beneath(dir.get(), below_root, {O_WRONLY | O_CREAT | O_TRUNC, 0644, true});
  // A link in the way (ELOOP, or ENOTDIR for a link to a file) is refused, not followed.
  if (!opened && opened.error() == ELOOP) return std::unexpected(error(std::string(outside_workspace)));
  if (!opened) return std::unexpected(error(pellakin::fs::errno_text(opened.error())));
  UniqueFd file = std::move(*opened);
  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(file.get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(error(pellakin::fs::errno_text(errno)));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace pellakin::acp
