#include "engine/src/coding_git/change_list.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/core/stable_sort.hpp"
#include "base/process/async.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/sleep.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/sandbox/profile_names.hpp"

namespace pellakin::coding_git {

namespace {

std::vector<std::string_view> nul_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\0', pos);
    if (end == std::string_view::npos) end = text.size();
    pieces.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return pieces;
}

std::string_view without_line_end(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string meta_signature(const struct stat& st) {
  uint64_t ns = 0;
  if (st.st_mtim.tv_sec >= 0) {
    unsigned __int128 wide = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u + st.st_mtim.tv_nsec;
    if (wide <= UINT64_MAX) ns = static_cast<uint64_t>(wide);
  }
  return fmt::format("meta:{}:{}", static_cast<uint64_t>(st.st_size), ns);
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return text::lossy_utf8(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

bool same_head(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  std::optional<std::string_view> x, y;
  if (a) x = text::trim(*a);
  if (b) y = text::trim(*b);
  return x == y;
}

rt::Task<std::optional<GitSnapshot>> snapshot_steps(std::string folder, std::optional<std::vector<std::string>> given,
                                                    std::optional<WorkTreePlace> place) {
  std::vector<std::string> overrides;
  if (given) {
    overrides = std::move(*given);
  } else {
    auto filters = co_await git_filter_config(folder);
    if (!filters) co_return std::nullopt;
    overrides = std::move(*filters);
  }
  if (!place) {
    std::vector<std::string> place_args(std::begin(work_tree_place_args), std::end(work_tree_place_args));
    auto inside = co_await git_output(folder, overrides, place_args);
    if (inside) place = work_tree_place_of(*inside);
  }
  if (!place || !place->work_tree) co_return std::nullopt;
  GitSnapshot snap;
  snap.prefix = place->prefix;
  snap.head = place->head;
  std::vector<std::string> status_args = {"status", "--porcelain=v1", "-z", "-uall", "--ignore-submodules=all", "--", "."};
  auto status = co_await git_output(
      folder, overrides, status_args);
  if (!status || !status->success()) co_return std::nullopt;

  auto pieces = nul_pieces(status->out);
  std::vector<std::pair<std::string, std::string_view>> listed;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    if (piece.size() < 3) continue;
    char x = piece[0], y = piece[1];
    std::string path(piece.substr(3));
    if (x == 'R' || y == 'R' || x == 'C' || y == 'C') ++i;  // the path it came from
    if (!snap.prefix.empty() && path.starts_with(snap.prefix)) path.erase(0, snap.prefix.size());
    // A stand-in the walls hold is theirs, not the run's change, though its line be gone.
    if (x == '?' && sandbox::held_stand_in(folder + "/" + path)) continue;
    auto either = [&](char c) { return x == c || y == c; };
    std::string_view word = either('D')                 ? "deleted"
                            : either('R') || either('C') ? "renamed"
                            : either('?') || either('A') ? "added"
                                                         : "modified";
    listed.emplace_back(std::move(path), word);
  }
  if (listed.size() > max_listed_changes) co_return std::nullopt;

  std::vector<std::string> queued;
  for (auto& [path, word] : listed) {
    std::string full = folder + "/" + path;
    struct stat st {};
    std::string signature;
    bool hash = false;
    if (::lstat(full.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && path.find('\n') == std::string::npos) {
        hash = true;
      } else if (S_ISLNK(st.st_mode)) {
        auto target = read_link(full);
        signature = target ? "link:" + *target : meta_signature(st);
      } else {
        signature = meta_signature(st);
      }
    }
    snap.entries[path] = SnapshotFile{std::string(word), std::move(signature)};
    if (hash) queued.push_back(path);
  }
  if (!queued.empty()) {
    std::string input;
    for (const auto& path : queued) input += snap.prefix + path + "\n";
    process::Command command = git_read_command(folder, overrides, {"hash-object", "--no-filters", "--stdin-paths"});
    command.std_in(process::Stdio::pipe);
    process::RunOptions options;
    options.input = std::move(input);
    options.timeout = git_query_limit;
    auto hashed = co_await process::run_async(std::move(command), options);
    if (!hashed || hashed->timed_out || !hashed->status.success()) co_return std::nullopt;
    std::vector<std::string_view> ids;
    std::string_view rest = hashed->out;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      ids.push_back(without_line_end(rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1)));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    if (ids.size() != queued.size()) co_return std::nullopt;
    // A path listed twice was hashed twice; the later answer stands, as its entry does.
    for (std::size_t i = 0; i < queued.size(); ++i) snap.entries[queued[i]].signature = std::string(ids[i]);
  }
  co_return snap;
}

}  // namespace

std::optional<WorkTreePlace> work_tree_place_of(const process::CommandOutput& output) {
  if (!output.code || (*output.code != 0 && *output.code != 1)) return std::nullopt;
  std::string_view out = output.out;
  std::size_t nl = out.find('\n');
  WorkTreePlace place;
  place.work_tree = without_line_end(out.substr(0, nl == std::string_view::npos ? out.size() : nl + 1)) == "true";
  if (nl != std::string_view::npos) {
    std::string_view second = out.substr(nl + 1);
    std::size_t nl2 = second.find('\n');
    place.prefix = std::string(without_line_end(second.substr(0, nl2 == std::string_view::npos ? second.size() : nl2 + 1)));
    if (*output.code == 0 && nl2 != std::string_view::npos) {
      std::string_view h = text::trim(second.substr(nl2 + 1));
      if (!h.empty()) place.head = std::string(h);
    }
  }
  return place;
}

rt::Task<std::optional<GitSnapshot>> git_change_snapshot(std::string folder,
                                                         std::optional<std::vector<std::string>> overrides,
                                                         std::optional<WorkTreePlace> place) {
  auto limited =
      rt::race(snapshot_steps(std::move(folder), std::move(overrides), std::move(place)), rt::sleep_for(2000ms));
  auto raced = co_await std::move(limited);
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

std::optional<run::TaskChanges> build_change_list(const std::map<std::string, std::string>& changes) {
  if (changes.empty()) return std::nullopt;
  run::TaskChanges out;
  for (const auto& [path, status] : changes) {
    if (out.files.size() == max_reported_files) break;
    out.files.push_back({rt::redact_secrets(path), status});
  }
  out.truncated = changes.size() > max_reported_files;
  return out;
}

DiffAnswer changes_from_checkpoint_diff(const GitSnapshot& start, const CheckpointDiff& diff) {
  if (!same_head(start.head, diff.head)) return NotApplicable{};
  auto pieces = nul_pieces(diff.name_status);
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    std::string_view status = pieces[i];
    std::string path(pieces[i + 1]);
    if (status.empty()) continue;
    std::string word = "modified";
    if (status[0] == 'A') {
      word = "added";
    } else if (status[0] == 'C' || status[0] == 'R') {
      word = "renamed";
      if (i + 2 < pieces.size()) path = std::string(pieces[i + 2]);
      ++i;
    } else if (status[0] == 'D') {
      word = "deleted";
    }
    entries.emplace_back(std::move(path), std::move(word));
  }
  if (entries.size() > max_listed_changes) return std::optional<run::TaskChanges>{};
  std::set<std::string> in_workspace;
  for (const auto& f : diff.files) {
    if (f.starts_with(start.prefix)) in_workspace.insert(f.substr(start.prefix.size()));
  }
  stable_sort_by(entries, [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::string, std::string> kept;
  for (auto& [path, word] : entries) {
    if (in_workspace.contains(path)) kept.emplace(std::move(path), std::move(word));
  }
  return build_change_list(kept);
}

std::optional<run::TaskChanges> changes_between_snapshots(const std::string& folder, const GitSnapshot& start,
                                                          const GitSnapshot& end) {
  std::map<std::string, std::string> changes;
  for (const auto& [path, now] : end.entries) {
    auto was = start.entries.find(path);
    if (was == start.entries.end() || was->second.status != now.status || was->second.signature != now.signature) {
      changes[path] = now.status;
    }
  }
  if (start.head != end.head) {
    for (const auto& [path, was] : start.entries) {
      if (end.entries.contains(path)) continue;
      struct stat st {};
      changes[path] = ::lstat((folder + "/" + path).c_str(), &st) != 0 ? "deleted" : "modified";
    }
  }
  return build_change_list(changes);
}

std::vector<std::string> checkpoint_diff_paths(std::string_view numstat_z) {
  std::vector<std::string> paths;
  for (std::string_view record : nul_pieces(numstat_z)) {
    std::size_t t1 = record.find('\t');
    if (t1 == std::string_view::npos) continue;
    std::size_t t2 = record.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    paths.emplace_back(record.substr(t2 + 1));
  }
  return paths;
}

rt::Task<std::optional<CheckpointDiff>> checkpoint_diff(std::string folder, std::vector<std::string> overrides,
                                                        std::optional<std::string> before, std::string after,
                                                        std::optional<std::string> head) {
  const std::string from = before.value_or(std::string(empty_tree_id));
  std::vector<std::string> numstat_args = {"diff", "--numstat", "-z", "--no-renames", "--ignore-submodules=all",
                                      "--no-ext-diff", from, after};
  std::vector<std::string> names_args = {"diff", "--name-status", "-z", "--no-renames", "--ignore-submodules=all",
                                    "--no-ext-diff", "--relative", from, after, "--"};
  // The two listings side by side: each is a whole diff of the two trees.
  auto counting = git_output(folder, overrides, numstat_args);
  auto naming = git_output(folder, overrides, names_args);
  auto both = rt::all(std::move(counting), std::move(naming));
  auto [numstat, names] = co_await std::move(both);
  if (!numstat || !numstat->success()) co_return std::nullopt;
  if (!names || !names->success()) co_return std::nullopt;
  CheckpointDiff diff;
  diff.head = std::move(head);
  diff.name_status = std::move(names->out);
  for (std::string_view record : nul_pieces(numstat->out)) {
    std::size_t t1 = record.find('\t');
    std::size_t t2 = t1 == std::string_view::npos ? t1 : record.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    ++diff.files_changed;
    diff.lines_added += git_integer(record.substr(0, t1)).value_or(0);
    diff.lines_deleted += git_integer(record.substr(t1 + 1, t2 - t1 - 1)).value_or(0);
  }
  diff.files = checkpoint_diff_paths(numstat->out);
  co_return diff;
}

rt::Task<std::optional<run::TaskChanges>> changes_from_run_commits(std::string folder, std::vector<std::string> overrides,
                                                                   GitSnapshot start) {
  std::string head = "HEAD";
  auto diff = co_await checkpoint_diff(folder, overrides, start.head, head, start.head);
  if (!diff) co_return std::nullopt;
  auto answer = changes_from_checkpoint_diff(start, *diff);
  auto* list = std::get_if<std::optional<run::TaskChanges>>(&answer);
  if (!list) co_return std::nullopt;
  co_return std::move(*list);
}

}  // namespace pellakin::coding_git
