#include "desktop/src/store/load_or_default.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fs/regular_file.hpp"
#include "base/json/json_fields.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/log/log.hpp"

namespace pellakin::desktop {

namespace {

std::filesystem::path aside_name(const std::filesystem::path& path, int n, std::string_view extension) {
  auto name = path;
  name.replace_extension(n == 0 ? fmt::format("{}.bad", extension) : fmt::format(".{}{}.bad", n, extension));
  return name;
}

bool name_taken(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found || ec;
}

// A companion file moves only when it is there: an absent one is no failure.
bool present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A rename that fails rather than replace what the target name holds.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {  // a file system without the flag
    if (name_taken(to)) return fail(fs::errno_text(EEXIST));
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    err = errno;
  }
  return fail(fs::errno_text(err));
}

}  // namespace

Result<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view extension,
                                         std::span<const std::string_view> companions) {
  // Each name aside moves with its companions ("<name>-wal" beside "<name>"), so that a file and
  // the files that belong to it keep one name between them under every number.
  auto with = [&](const std::filesystem::path& name, std::string_view suffix) {
    return std::filesystem::path(name.string() + std::string(suffix));
  };
  // Every name moves one number up on its own, so a companion whose file is gone stays as alone
  // under its new number as it was.
  auto move_one = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
    if (name_taken(from)) (void)rename_no_replace(from, to);
    for (auto suffix : companions)
      if (present(with(from, suffix))) (void)rename_no_replace(with(from, suffix), with(to, suffix));
  };
  const auto newest = aside_name(path, 0, extension);
  if (name_taken(newest) || std::ranges::any_of(companions, [&](auto s) { return present(with(newest, s)); })) {
    std::error_code ec;
    const auto oldest = aside_name(path, kKeptAside - 1, extension);
    std::filesystem::remove_all(oldest, ec);
    for (auto suffix : companions) std::filesystem::remove_all(with(oldest, suffix), ec);
    for (int n = kKeptAside - 2; n >= 0; --n)
      move_one(aside_name(path, n, extension), aside_name(path, n + 1, extension));
  }
  if (auto moved = rename_no_replace(path, newest); !moved) return std::unexpected(moved.error());
  std::vector<std::string_view> moved_along;
  for (auto suffix : companions) {
    if (!present(with(path, suffix))) continue;
    if (auto moved = rename_no_replace(with(path, suffix), with(newest, suffix)); !moved) {
      // Parted from its file, a companion is worth nothing to either: both go back as they were.
      for (auto back : moved_along) (void)rename_no_replace(with(newest, back), with(path, back));
      (void)rename_no_replace(newest, path);
      return std::unexpected(fmt::format("{} could not follow it: {}", with(path, suffix).filename().string(),
                                         moved.error()));
    }
    moved_along.push_back(suffix);
  }
  return newest;
}

std::optional<Json> load_json_or_move_aside(const std::filesystem::path& path,
                                            const std::function<Status(const Json&)>& check,
                                            Unaccepted* unaccepted) {
  auto text = fs::read_regular_file_within(path, kStateFileMaxBytes);
  if (text && !*text) return std::nullopt;  // absent: the defaults, nothing to keep
  Status valid = text ? Status{} : Status(std::unexpected(text.error()));
  if (valid && !text::is_valid_utf8(**text)) valid = fail("not valid UTF-8");
  if (valid) {
    auto parsed = json::fields::parse_text(**text);
    valid = parsed ? check(*parsed) : Status(std::unexpected(parsed.error()));
    if (valid) return std::move(*parsed);
  }
  // Whatever could not be read is kept beside the file, so that the next save loses nothing.
  auto moved = move_aside(path);
  if (moved) {
    log::warn(log::kStore, "{} is unreadable ({}); moved aside", path.string(), valid.error());
  } else {
    log::warn(log::kStore, "{} is unreadable ({}); could not be moved aside ({}), left in place", path.string(),
              valid.error(), moved.error());
  }
  if (unaccepted) {
    unaccepted->unreadable = true;
    unaccepted->moved = moved.has_value();
    if (moved) unaccepted->aside = *moved;
    if (text) unaccepted->bytes = std::move(**text);
  }
  return std::nullopt;
}

std::string disk_failure_words(std::string_view os_error) {
  if (os_error == fs::errno_text(ENOSPC) || os_error == fs::errno_text(EDQUOT)) return "the disk is full";
  if (os_error == fs::errno_text(EROFS)) return "the disk is read-only";
  return std::string(os_error);
}

std::string save_failure_words(std::string_view os_error) {
  return fmt::format("Could not save: {}", disk_failure_words(os_error));
}

Status save_state(const std::filesystem::path& path, std::string_view bytes, std::string_view log_target,
                  std::string_view what) {
  auto written = write_file_atomic(path, bytes);
  if (written) return {};
  log::error(log_target, "{} save failed: {}", what, written.error());
  return fail(save_failure_words(written.error()));
}

}  // namespace pellakin::desktop
