#include "engine/src/coding_git/outside_repo_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/beneath.hpp"
#include "base/fs/regular_file.hpp"
#include "base/text/line_split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/github_address.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::coding_git {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t repo_file_cap = 8u << 20;

// A file below the git folder, opened beneath it without following a link; empty when missing.
std::string git_file(const stdfs::path& top, std::string_view relative) {
  // Without waiting, and only a file: a FIFO a run put in a file's place would hold the open.
  auto fd = fs::open_below_path(top.string(), std::string(".git/") + std::string(relative),
                                {.flags = O_RDONLY | O_NONBLOCK});
  if (!fd) return std::string();
  return fs::plain_file_start(fd->get(), repo_file_cap).value_or(std::string());
}

// One value of the repository's own configuration file (no includes: what they name is not read),
// in `[<section> "<sub>"]`, `key` in lower case. The last one wins.
std::optional<std::string> config_value(const std::string& config, std::string_view section, std::string_view sub,
                                        std::string_view key) {
  std::optional<std::string> found;
  bool in_section = false;
  for (std::string_view line : text::split_lines(config)) {
    line = text::trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      auto open = line.find('"');
      auto close = line.rfind('"');
      in_section = open != std::string_view::npos && close > open &&
                   text::ascii_lower(text::trim(line.substr(1, open - 1))) == section &&
                   line.substr(open + 1, close - open - 1) == sub;
      continue;
    }
    if (!in_section) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || text::ascii_lower(text::trim(line.substr(0, eq))) != key) continue;
    std::string_view value = text::trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    found = std::string(value);
  }
  return found;
}

bool object_name(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The object a ref names: its loose file, else its line of packed-refs.
std::optional<std::string> ref_value(const stdfs::path& top, const std::string& ref) {
  const std::string loose_file = git_file(top, ref);
  std::string_view loose = text::trim(loose_file);
  if (object_name(loose)) return std::string(loose);
  const std::string packed = git_file(top, "packed-refs");
  for (std::string_view line : text::split_lines(packed)) {
    auto space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1) == ref && object_name(line.substr(0, space)))
      return std::string(line.substr(0, space));
  }
  return std::nullopt;
}

}  // namespace

std::optional<stdfs::path> repo_top_from_files(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::path at = stdfs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  for (;; at = at.parent_path()) {
    if (stdfs::exists(stdfs::symlink_status(at / ".git", ec))) return at;
    if (at == at.parent_path()) return std::nullopt;
  }
}

std::optional<run::ExternalRepo> repo_from_files(const stdfs::path& top, int64_t since) {
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(top / ".git", ec))) return std::nullopt;
  run::ExternalRepo repo;
  repo.path = top.string();
  repo.name = top.filename().string();
  const std::string config = git_file(top, "config");
  if (auto url = config_value(config, "remote", "origin", "url")) repo.remote = github_remote_slug(*url);
  const std::string head_file = git_file(top, "HEAD");
  std::string_view head = text::trim(head_file);
  std::optional<std::string> head_commit;
  if (head.starts_with("ref: refs/heads/")) {
    repo.branch = std::string(head.substr(16));
    head_commit = ref_value(top, std::string(head.substr(5)));
  }

  // The reflog's commits: "<old> <new> <who> <seconds> <zone>\t<what>", newest last.
  struct Found {
    std::string hash;
    int64_t at = 0;
    std::string subject;
  };
  std::vector<Found> kept;
  const std::string reflog = git_file(top, "logs/HEAD");
  for (std::string_view line : text::split_lines(reflog)) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view who = line.substr(0, tab), what = line.substr(tab + 1);
    auto zone = who.rfind(' ');
    auto seconds = zone == std::string_view::npos ? zone : who.rfind(' ', zone - 1);
    auto first = who.find(' ');
    if (seconds == std::string_view::npos || first == std::string_view::npos) continue;
    std::string_view hash = who.substr(first + 1, who.find(' ', first + 1) - first - 1);
    int64_t at = git_integer(who.substr(seconds + 1, zone - seconds - 1)).value_or(0);
    if (!object_name(hash) || at < since || !what.starts_with("commit")) continue;
    auto colon = what.find(": ");
    std::string_view subject = colon == std::string_view::npos ? what : what.substr(colon + 2);
    std::erase_if(kept, [&](const Found& f) { return f.hash == hash; });
    kept.push_back({std::string(hash), at, text::lossy_utf8(subject)});
  }
  std::reverse(kept.begin(), kept.end());
  for (std::size_t i = 0; i < kept.size() && i < 20; ++i)
    repo.commits.push_back({kept[i].hash.substr(0, 7), rt::redact_secrets(kept[i].subject)});
  repo.commits_truncated = kept.size() > 20;

  if (repo.branch) {
    auto remote = config_value(config, "branch", *repo.branch, "remote");
    auto merge = config_value(config, "branch", *repo.branch, "merge");
    std::optional<std::string> upstream;
    if (remote && merge && merge->starts_with("refs/heads/"))
      upstream = ref_value(top, "refs/remotes/" + *remote + "/" + merge->substr(11));
    if (!upstream) {
      if (!repo.commits.empty()) repo.pushed = false;
    } else if (head_commit) {
      repo.pushed = *upstream == *head_commit;
    }
  }
  return repo;
}

}  // namespace pellakin::coding_git
