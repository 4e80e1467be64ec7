#include "engine/src/coding_git/stash_list.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "base/fs/beneath.hpp"
#include "base/fs/fd.hpp"
#include "base/text/first_names.hpp"
#include "base/text/shell_word.hpp"
#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_names.hpp"

namespace pellakin::coding_git {

namespace {

// Named in the chat's sentence; the rest are counted.
constexpr std::size_t kMostStashesNamed = 3;
constexpr std::size_t kShownStashIdLength = 12;
constexpr std::size_t kShownStashMessageBytes = 80;
// Longer messages are left out of the command: it stays one short line to copy.
constexpr std::size_t kStashMessageInCommandBytes = 200;

// One reflog line: "<old id> <new id> <name> <<email>> <time> <zone>\t<message>". The entry is
// the new id; a line git would not read as such names nothing.
std::optional<StashEntry> stash_entry_of(std::string_view line) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view id = line.substr(first + 1, second - first - 1);
  if (!full_object_id(id) || id.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
  const auto tab = line.find('\t', second);
  return StashEntry{std::string(id), tab == std::string_view::npos ? std::string() : std::string(line.substr(tab + 1))};
}

std::vector<StashEntry> stash_entries_of(std::string_view text) {
  std::vector<StashEntry> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (auto entry = stash_entry_of(text.substr(0, end))) out.push_back(std::move(*entry));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Whether the user's `git stash store` would write where git names the ref and its log: the
// folders on the way real ones and `refs/stash` no link a run left.
bool stash_places_plain(int common) {
  if (!fs::open_folder_beneath(common, "refs", false)) return false;
  struct stat st {};
  if (::fstatat(common, "refs/stash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return false;
  auto logs = fs::open_folder_beneath(common, "logs/refs", false);
  return logs || logs.error() == ENOENT;
}

// Whether `refs/stash` names a commit, loose or packed: git lists no stash without it, whatever
// its log holds. A link in its place is taken as naming one (git follows it).
bool stash_ref_resolves(int common) {
  struct stat st {};
  if (::fstatat(common, "refs/stash", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return true;
    if (auto refs = fs::open_folder_beneath(common, "refs", false))
      if (auto text = git_file_start(refs->get(), "stash", 256))
        if (const auto named = text::trim_ascii(*text); full_object_id(named) || named.starts_with("ref: ")) return true;
  }
  auto packed = git_file_start(common, "packed-refs", most_stash_log_bytes);
  if (!packed) return false;
  for (std::string_view rest = *packed; !rest.empty();) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1) == "refs/stash" && full_object_id(line.substr(0, space)))
      return true;
  }
  return false;
}

// "\"On main: wip\" (it was at 1a2b3c4d5e6f, `git stash store -m 'On main: wip' <full id>` stores
// it again)".
std::string told_stash(const StashEntry& entry, bool commands) {
  std::string shown = text::replace_controls(entry.message, "?");
  if (shown.size() > kShownStashMessageBytes)
    shown = std::string(text::truncate_bytes(shown, kShownStashMessageBytes - 3)) + "\u2026";
  const std::string_view id = std::string_view(entry.id).substr(0, kShownStashIdLength);
  const std::string named = shown.empty() ? std::string("with no message") : fmt::format("\"{}\"", shown);
  if (!commands) return fmt::format("{} (it was at {})", named, id);
  // The command is shown between backquotes: a message holding one, or a control, is left out.
  const bool keeps_message = !entry.message.empty() && entry.message.size() <= kStashMessageInCommandBytes &&
                             entry.message.find('`') == std::string::npos &&
                             text::replace_controls(entry.message, "") == entry.message;
  const std::string command = keeps_message
                                  ? fmt::format("git stash store -m {} {}", text::shell_word(entry.message), entry.id)
                                  : fmt::format("git stash store {}", entry.id);
  return fmt::format("{} (it was at {}, `{}` stores it again)", named, id, command);
}

}  // namespace

std::optional<StashList> stash_list_in(const std::string& common_dir) {
  UniqueFd common(::open(common_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!common) return std::nullopt;
  StashList out;
  out.plain = stash_places_plain(common.get());
  auto logs = fs::open_folder_beneath(common.get(), "logs/refs", false);
  // No log folder is no stash; one a run swapped for a link is not read (and not plain).
  if (!logs) return out;
  struct stat st {};
  if (::fstatat(logs->get(), "stash", &st, AT_SYMLINK_NOFOLLOW) != 0) return out;
  auto text = git_file_start(logs->get(), "stash", most_stash_log_bytes);
  if (!text) {
    // A pipe or link in its place: git would wait on it or write through it.
    out.plain = false;
    return out;
  }
  // A log whose ref is gone lists nothing: a run's removal of the ref takes every entry out.
  if (!stash_ref_resolves(common.get())) return out;
  // Past the bound only whole lines count: the oldest entries, the user's, come first.
  std::string_view read = *text;
  if (read.size() > most_stash_log_bytes) read = read.substr(0, read.rfind('\n', most_stash_log_bytes) + 1);
  out.entries = stash_entries_of(read);
  return out;
}

std::optional<std::string> dropped_stash_sentence(const StashList& at_start, const StashList& now) {
  std::set<std::string_view> kept;
  for (const auto& e : now.entries) kept.insert(e.id);
  text::FirstNames listed{kMostStashesNamed};
  // The newest first, as `git stash list` shows them.
  for (auto it = at_start.entries.rbegin(); it != at_start.entries.rend(); ++it)
    if (!kept.contains(it->id)) listed.add(told_stash(*it, now.plain));
  if (listed.names.empty()) return std::nullopt;
  const bool one = listed.names.size() == 1 && listed.more == 0;
  return fmt::format("This run dropped {} you had stashed: {}.", one ? "an entry" : "entries", listed.text());
}

}  // namespace pellakin::coding_git
