#include "engine/src/coding_git/status_parse.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/regular_file.hpp"
#include "base/text/split.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <charconv>

namespace pellakin::coding_git {
namespace {

int64_t read_count(std::string_view digits) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return v;
}

char status_char(std::string_view field, std::size_t i) {
  if (i >= field.size() || field[i] == '.') return ' ';
  return field[i];
}

void read_header(std::string_view piece, PorcelainStatus& status) {
  std::string_view rest = piece.substr(2);
  auto space = rest.find(' ');
  std::string_view key = rest.substr(0, space);
  std::string_view value = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  if (key == "branch.oid") {
    if (value != "(initial)") status.oid = std::string(value);
  } else if (key == "branch.head") {
    if (value == "(detached)") {
      status.detached = true;
    } else {
      status.head = std::string(value);
    }
  } else if (key == "branch.upstream") {
    status.upstream = std::string(value);
  } else if (key == "branch.ab") {
    for (std::string_view word : text::split(value, ' ')) {
      if (word.starts_with('+')) status.ahead = read_count(word.substr(1));
      if (word.starts_with('-')) status.behind = read_count(word.substr(1));
    }
  }
}

}  // namespace

PorcelainStatus parse_status_porcelain_v2(std::string_view text) {
  PorcelainStatus status;
  std::vector<std::string_view> pieces = text::split(text, '\0');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    if (piece.size() < 2) continue;
    if (piece[0] == '#') {
      if (piece.starts_with("# ")) read_header(piece, status);
      continue;
    }
    std::string_view kind = piece.substr(0, 2);
    if (kind == "? ") {
      status.entries.push_back({std::string(piece.substr(2)), std::nullopt, '?', '?', false});
      continue;
    }
    std::size_t max_fields = kind == "1 " ? 9 : kind == "2 " ? 10 : kind == "u " ? 11 : 0;
    if (max_fields == 0) continue;
    auto fields = text::split_n(piece, ' ', max_fields);
    if (fields.size() < 3) continue;
    PorcelainEntry entry{std::string(fields.back()), std::nullopt, status_char(fields[1], 0), status_char(fields[1], 1),
                         kind == "u "};
    if (kind == "2 " && i + 1 < pieces.size()) entry.orig_path = std::string(pieces[++i]);
    status.entries.push_back(std::move(entry));
  }
  return status;
}

std::vector<NumstatEntry> changed_files_from_numstat(std::string_view text) {
  std::vector<NumstatEntry> entries;
  std::vector<std::string_view> pieces = text::split(text, '\0');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto parts = text::split_n(pieces[i], '\t', 3);
    if (parts.size() < 3) continue;
    NumstatEntry entry;
    entry.binary = parts[0] == "-" && parts[1] == "-";
    entry.added = read_count(parts[0]);
    entry.removed = read_count(parts[1]);
    if (parts[2].empty()) {
      std::string_view old_path = i + 1 < pieces.size() ? pieces[++i] : std::string_view();
      std::string_view new_path = i + 1 < pieces.size() ? pieces[++i] : std::string_view();
      entry.path = std::string(new_path);
      entry.old_path = std::string(old_path);
    } else {
      entry.path = std::string(parts[2]);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::pair<int64_t, bool> count_text_lines(const std::string& path) {
  constexpr std::size_t most = 1'048'576;
  // Opened as the name stands, without waiting. git stores a link as the path it holds, one line:
  // what it leads to is no file of the change (a run's link may lead to any file of the user's, or
  // to a device); a FIFO put in the file's place would hold this read, and the status with it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return {errno == ELOOP ? 1 : 0, false};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) > most)
    return {0, false};
  const std::string bytes = fs::plain_file_start(fd.get(), most).value_or(std::string());
  if (bytes.empty() || bytes.size() > most) return {0, false};
  std::string_view head = std::string_view(bytes).substr(0, 8000);
  if (head.find('\0') != std::string_view::npos) return {0, true};
  int64_t lines = std::count(bytes.begin(), bytes.end(), '\n');
  if (bytes.back() != '\n') ++lines;
  return {lines, false};
}

}  // namespace pellakin::coding_git
