#include "engine/src/coding_git/outside_repos.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "base/core/stable_sort.hpp"
#include "base/text/shell_word.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/github_address.hpp"
#include "engine/src/coding_git/outside_repo_files.hpp"
#include "engine/src/pipeline/shell_scan.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/sleep.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::coding_git {

namespace stdfs = std::filesystem;
using pipeline::FolderFlags;

namespace {

constexpr uint8_t written_flag = 1;

constexpr std::array<std::string_view, 37> read_only_words = {
    "ls",   "cat",  "head",  "tail", "grep", "rg",   "find",     "fd",       "pwd",     "echo",
    "printf", "wc", "tree",  "stat", "file", "less", "more",     "which",    "type",    "true",
    "false", "test", "[",    "du",   "df",   "diff", "sort",     "uniq",     "realpath", "basename",
    "dirname", "date", "env", "cd",  "pushd", "popd", "sleep"};

constexpr std::array<std::string_view, 18> read_only_git = {
    "status", "log", "diff", "show", "rev-parse", "branch", "remote", "config", "ls-files",
    "blame", "describe", "reflog", "shortlog", "grep", "cat-file", "rev-list", "version", "help"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::string lower(std::string_view s) { return text::ascii_lower(s); }

int action_rank(std::string_view action) { return pipeline::pr_action_rank(action).value_or(0); }

// A pull request found in the events: in a named repository, or in the folder a command ran in.
struct PrRef {
  std::optional<std::string> repo;
  std::optional<stdfs::path> folder;
  uint64_t number = 0;
  std::string action;
};

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string gh_pr_action(std::string_view sub) {
  if (sub == "new" || sub == "create") return "opened";
  if (sub == "merge") return "merged";
  if (sub == "close") return "closed";
  return "seen";
}

// The reference a `gh pr ...` command (other than create) names, if any.
std::optional<PrRef> gh_pr_reference(const std::vector<std::string>& words, const stdfs::path& cwd) {
  std::string action = gh_pr_action(words[2]);
  std::optional<std::string> repo;
  static constexpr std::array<std::string_view, 12> valued = {
      "--match-head-commit", "-R", "-b", "-t", "-c", "-F", "--repo", "--body", "--subject", "--comment",
      "--body-file", "--author-email"};
  std::optional<std::string_view> target;
  for (std::size_t i = 3; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--repo" || w == "-R") {
      if (i + 1 < words.size()) repo = github_owner_name(words[i + 1]);
      ++i;
      continue;
    }
    if (w.starts_with("--repo=") || w.starts_with("-R=")) {
      repo = github_owner_name(w.substr(w.find('=') + 1));
      continue;
    }
    if (w.starts_with('-')) {
      if (one_of(valued, w)) ++i;
      continue;
    }
    if (!target) target = w;
  }
  if (!target) return std::nullopt;
  PrRef ref;
  ref.action = action;
  auto addresses = pipeline::find_pr_addresses(*target);
  if (!addresses.empty()) {
    ref.repo = addresses[0].repo;
    ref.number = addresses[0].number;
    return ref;
  }
  std::string_view digits = *target;
  if (digits.starts_with('#')) digits.remove_prefix(1);
  auto number = parse_u64(digits);
  if (!number) return std::nullopt;
  ref.number = *number;
  if (repo) {
    ref.repo = repo;
  } else {
    ref.folder = cwd;
  }
  return ref;
}

struct EventWalk {
  stdfs::path workspace;
  stdfs::path home;
  stdfs::path cwd;
  FolderFlags candidates;
  std::vector<PrRef> refs;
  std::map<std::string, std::string> by_call;
  std::optional<std::string> last_command;
  bool last_was_command = false;

  void add(const stdfs::path& folder, bool written) {
    pipeline::add_folder_flag(candidates, folder, written ? written_flag : 0);
  }

  void git_words(const std::vector<std::string>& words) {
    stdfs::path folder = cwd;
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string_view w = words[i];
      if (w == "-C") {
        if (i + 1 < words.size()) {
          if (auto f = pipeline::resolve_existing_folder(words[i + 1], cwd, home)) folder = *f;
        }
        ++i;
        continue;
      }
      for (std::string_view opt : {"--git-dir", "--work-tree"}) {
        std::optional<std::string> value;
        if (w == opt && i + 1 < words.size()) {
          value = words[++i];
        } else if (w.starts_with(std::string(opt) + "=")) {
          value = std::string(w.substr(opt.size() + 1));
        }
        if (value) {
          if (auto f = pipeline::resolve_folder_word(*value, cwd, home)) add(*f, false);
          w = "-";  // consumed
        }
      }
      if (w == "-c" || w == "--namespace" || w == "--exec-path") {
        ++i;
        continue;
      }
      if (w.starts_with('-')) continue;
      add(folder, !one_of(read_only_git, w));
      return;
    }
  }

  void command(const run::ToolEntry& e) {
    last_command = e.text;
    if (e.call_id) by_call[*e.call_id] = e.text;
    for (const auto& a : pipeline::find_pr_addresses(e.text)) refs.push_back({a.repo, std::nullopt, a.number, "seen"});
    for (const auto& raw : text::split_shell_commands(e.text)) {
      auto words = pipeline::skip_command_prefix(raw);
      if (words.empty()) continue;
      const std::string& first = words[0];
      if (first == "cd" || first == "pushd") {
        std::vector<std::string_view> others;
        for (std::size_t i = 1; i < words.size(); ++i) {
          if (!(words[i].starts_with('-') && words[i].size() > 1)) others.push_back(words[i]);
        }
        std::optional<stdfs::path> next;
        if (others.empty()) {
          next = home;
        } else if (others[0] != "-") {
          next = pipeline::resolve_existing_folder(others[0], cwd, home);
        }
        if (next && *next != cwd) {
          cwd = *next;
          add(cwd, false);
        }
      } else if (first == "popd") {
      } else if (first == "gh") {
        add(cwd, true);
        if (words.size() > 2 && words[1] == "pr" && words[2] != "new" && words[2] != "create") {
          if (auto ref = gh_pr_reference(words, cwd)) refs.push_back(std::move(*ref));
        }
      } else if (first == "git") {
        git_words(words);
      } else {
        add(cwd, !one_of(read_only_words, first));
      }
    }
  }

  void output(const run::ToolEntry& e, bool after_command) {
    std::optional<std::string> answered;
    if (e.call_id) {
      if (auto it = by_call.find(*e.call_id); it != by_call.end()) answered = it->second;
    } else if (after_command) {
      answered = last_command;
    }
    if (!answered) return;
    if (e.text.find("Shell cwd was reset to") != std::string::npos) cwd = workspace;
    std::string action = "seen";
    for (const auto& raw : text::split_shell_commands(*answered)) {
      auto words = pipeline::skip_command_prefix(raw);
      if (words.size() > 2 && words[0] == "gh" && words[1] == "pr") {
        std::string a = gh_pr_action(words[2]);
        if (action_rank(a) > action_rank(action)) action = a;
      }
    }
    for (const auto& a : pipeline::find_pr_addresses(e.text)) refs.push_back({a.repo, std::nullopt, a.number, action});
  }
};

bool inside(const stdfs::path& path, const stdfs::path& top) {
  auto p = path.begin();
  for (auto t = top.begin(); t != top.end(); ++t, ++p) {
    if (t->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *t) return false;
  }
  return true;
}

std::optional<int64_t> loose_int(std::string_view s) { return git_integer(s); }

// Commits of the run since `since`, newest first: from the log, and from the reflog for those
// amended or reset away since.
rt::Task<std::pair<std::vector<run::ExternalCommit>, bool>> run_commits(std::string top, std::vector<std::string> filters,
                                                                       int64_t since) {
  struct Found {
    std::string hash;
    int64_t at = 0;
    std::string subject;
  };
  auto log = outside_git(top, filters,
                         {"-c", "log.showSignature=false", "log", "--no-show-signature", "-n", "200",
                          fmt::format("--since=@{}", since), "--format=%h%x09%at%x09%ct%x09%s", "HEAD", "--"});
  auto reflog = outside_git(top, filters,
                            {"-c", "log.showSignature=false", "reflog", "-n", "200", "--date=unix",
                             "--format=%h%x09%gd%x09%gs"});
  auto both_logs = rt::all(std::move(log), std::move(reflog));
  auto [log_out, reflog_out] = co_await std::move(both_logs);
  std::vector<Found> kept;
  auto split = [](std::string_view line, std::size_t parts) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < parts) {
      auto tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      out.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    out.push_back(line);
    return out;
  };
  if (log_out) {
    for (const auto& line : non_blank_lines(*log_out)) {
      auto p = split(line, 4);
      if (p.size() < 4) continue;
      int64_t at = std::max(loose_int(p[1]).value_or(0), loose_int(p[2]).value_or(0));
      if (at < since) continue;
      kept.push_back({std::string(p[0]), at, std::string(p[3])});
    }
  }
  if (reflog_out) {
    for (const auto& line : non_blank_lines(*reflog_out)) {
      auto p = split(line, 3);
      if (p.size() < 3) continue;
      std::string_view selector = p[1];
      int64_t at = 0;
      if (auto brace = selector.find('{'); brace != std::string_view::npos) {
        std::string_view t = selector.substr(brace + 1);
        while (t.ends_with('}')) t.remove_suffix(1);
        at = loose_int(t).value_or(0);
      }
      std::string_view subject = p[2];
      if (at < since || subject.size() < 6 || !subject.starts_with("commit")) continue;
      if (std::any_of(kept.begin(), kept.end(), [&](const Found& f) { return f.hash == p[0]; })) continue;
      auto colon = subject.find(": ");
      kept.push_back({std::string(p[0]), at, std::string(colon == std::string_view::npos ? subject : subject.substr(colon + 2))});
    }
  }
  stable_sort_by(kept, [](const Found& a, const Found& b) { return a.at > b.at; });
  std::vector<run::ExternalCommit> commits;
  for (std::size_t i = 0; i < kept.size() && i < 20; ++i) {
    commits.push_back({kept[i].hash.substr(0, 7), rt::redact_secrets(kept[i].subject)});
  }
  co_return std::pair{std::move(commits), kept.size() > 20};
}

rt::Task<std::optional<std::string>> git_with_filters(std::string folder, std::vector<std::string> filters,
                                                      std::vector<std::string> args) {
  auto out = co_await git_output_text(std::move(folder), std::move(filters), std::move(args));
  if (!out) co_return std::nullopt;
  co_return std::string(text::trim(*out));
}

}  // namespace

rt::Task<std::optional<std::string>> outside_git(std::string folder, std::optional<std::vector<std::string>> filters,
                                                 std::vector<std::string> args) {
  std::vector<std::string> options = filters.value_or(std::vector<std::string>{});
  auto running = git_with_filters(std::move(folder), std::move(options), std::move(args));
  auto limited = rt::race(std::move(running), rt::sleep_for(std::chrono::milliseconds(2000)));
  auto raced = co_await std::move(limited);
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

rt::Task<std::optional<stdfs::path>> repo_top_folder(stdfs::path folder) {
  std::vector<std::string> top_args = {"rev-parse", "--show-toplevel"};
  std::string where = folder.string();
  std::optional<std::vector<std::string>> no_filters;
  auto top = co_await outside_git(where, no_filters, top_args);
  if (!top || top->empty()) co_return std::nullopt;
  co_return stdfs::path(*top);
}

rt::Task<std::optional<run::ExternalRepo>> inspect_outside_repo(stdfs::path top, int64_t since) {
  const std::string folder = top.string();
  // Where a run may write, its configuration could make any git start its program (a fetch
  // through its own upload program, a filter of its choosing): the files alone are read there.
  if (run_may_change(folder)) co_return repo_from_files(top, since);
  auto filters = co_await git_filter_config(folder);
  if (!filters) co_return std::nullopt;
  auto status = outside_git(folder, *filters,
                            {"status", "--porcelain=v1", "--ignore-submodules=all", "--untracked-files=normal"});
  auto remote = outside_git(folder, *filters, {"config", "--get", "remote.origin.url"});
  auto branch = outside_git(folder, *filters, {"symbolic-ref", "-q", "--short", "HEAD"});
  auto commits = run_commits(folder, *filters, since);
  auto asking = rt::all(std::move(status), std::move(remote), std::move(branch), std::move(commits));
  auto [status_out, remote_out, branch_out, found] = co_await std::move(asking);
  run::ExternalRepo repo;
  repo.path = folder;
  repo.name = top.filename().string();
  if (status_out) repo.dirty = static_cast<int64_t>(non_blank_lines(*status_out).size());
  if (remote_out) repo.remote = github_remote_slug(*remote_out);
  if (branch_out && !branch_out->empty()) repo.branch = *branch_out;
  repo.commits = std::move(found.first);
  repo.commits_truncated = found.second;
  if (repo.branch) {
    std::vector<std::string> upstream_args = {"rev-parse", "--verify", "-q", "@{u}"};
    auto upstream = co_await outside_git(folder, *filters, upstream_args);
    if (!upstream || upstream->empty()) {
      if (!repo.commits.empty()) repo.pushed = false;
    } else {
      std::vector<std::string> ahead_args = {"rev-list", "--count", "@{u}..HEAD"};
      auto ahead = co_await outside_git(folder, *filters, ahead_args);
      std::string_view count = ahead ? std::string_view(*ahead) : std::string_view();
      if (count.starts_with('+')) count.remove_prefix(1);
      if (auto n = parse_u64(count)) repo.pushed = *n == 0;
    }
  }
  co_return repo;
}

rt::Task<std::vector<run::ExternalRepo>> track_outside_repos(std::vector<run::ToolEntry> events, stdfs::path workspace,
                                                             stdfs::path home, int64_t since,
                                                             std::optional<stdfs::path> own_top) {
  // Step 1: the workspace's own repository.
  if (!own_top) own_top = co_await repo_top_folder(workspace);
  std::optional<std::string> own_slug;
  if (own_top) {
    std::vector<std::string> origin_args = {"config", "--get", "remote.origin.url"};
    std::string own_folder = own_top->string();
    std::optional<std::vector<std::string>> no_filters;
    if (auto url = co_await outside_git(own_folder, no_filters, origin_args)) {
      own_slug = github_remote_slug(*url);
    }
  }

  // Step 2: the events.
  EventWalk walk{workspace, home, workspace, {}, {}, {}, std::nullopt, false};
  for (const auto& e : events) {
    using Kind = run::ToolEntry::Kind;
    bool after_command = walk.last_was_command;
    walk.last_was_command = e.kind == Kind::command;
    if (e.kind == Kind::command) {
      walk.command(e);
    } else if (e.kind == Kind::file_write) {
      if (auto f = pipeline::resolve_folder_word(e.text, walk.cwd, home)) walk.add(*f, true);
    } else {
      walk.output(e, after_command);
    }
  }

  // Step 3: the repositories.
  struct Found {
    stdfs::path top;
    bool written = false;
    std::optional<run::ExternalRepo> repo;
  };
  std::vector<Found> tops;
  std::vector<std::pair<stdfs::path, std::size_t>> led_to;  // candidate -> index in tops
  for (std::size_t i = 0; i < walk.candidates.size() && i < 24; ++i) {
    const auto& [folder, flags] = walk.candidates[i];
    if (own_top && inside(folder, *own_top)) continue;
    // Found from the files, never by git's own search: a run may have made a repository in a
    // folder above the one its command touched.
    auto top = repo_top_from_files(folder);
    if (!top || (own_top && *top == *own_top)) continue;
    auto it = std::find_if(tops.begin(), tops.end(), [&](const Found& f) { return f.top == *top; });
    if (it == tops.end()) {
      tops.push_back({*top, false, std::nullopt});
      it = tops.end() - 1;
    }
    it->written = it->written || (flags & written_flag);
    led_to.emplace_back(folder, static_cast<std::size_t>(it - tops.begin()));
  }
  for (auto& found : tops) found.repo = co_await inspect_outside_repo(found.top, since);

  // Step 4: the pull requests.
  struct Pr {
    std::string repo;
    uint64_t number = 0;
    std::string action;
  };
  std::vector<Pr> prs;
  for (const auto& ref : walk.refs) {
    std::optional<std::string> repo = ref.repo;
    if (ref.folder) {
      auto it = std::find_if(led_to.begin(), led_to.end(), [&](const auto& p) { return p.first == *ref.folder; });
      if (it == led_to.end() || !tops[it->second].repo || !tops[it->second].repo->remote) continue;
      repo = tops[it->second].repo->remote;
    }
    if (!repo) continue;
    if (own_slug && lower(*own_slug) == lower(*repo)) continue;
    auto same = std::find_if(prs.begin(), prs.end(),
                             [&](const Pr& p) { return lower(p.repo) == lower(*repo) && p.number == ref.number; });
    if (same == prs.end()) {
      prs.push_back({*repo, ref.number, ref.action});
    } else if (action_rank(ref.action) > action_rank(same->action)) {
      same->action = ref.action;
    }
  }
  std::vector<run::ExternalRepo> pr_only;
  auto place = [](run::ExternalRepo& repo, run::ExternalPr pr) {
    for (auto& held : repo.prs) {
      if (held.number == pr.number) {
        if (action_rank(pr.action) > action_rank(held.action)) held.action = pr.action;
        return;
      }
    }
    if (repo.prs.size() < 10) repo.prs.push_back(std::move(pr));
  };
  for (const auto& pr : prs) {
    run::ExternalPr entry{fmt::format("https://{}/{}/pull/{}", github_host, pr.repo, pr.number),
                          static_cast<int64_t>(pr.number), pr.action};
    run::ExternalRepo* home_repo = nullptr;
    for (auto& found : tops) {
      if (found.repo && found.repo->remote && lower(*found.repo->remote) == lower(pr.repo)) {
        home_repo = &*found.repo;
        break;
      }
    }
    if (!home_repo) {
      for (auto& r : pr_only) {
        if (r.remote && lower(*r.remote) == lower(pr.repo)) home_repo = &r;
      }
    }
    if (home_repo) {
      place(*home_repo, std::move(entry));
      continue;
    }
    if (pr.action == "seen") continue;
    run::ExternalRepo made;
    made.name = pr.repo.substr(pr.repo.find('/') + 1);
    made.remote = pr.repo;
    made.prs.push_back(std::move(entry));
    pr_only.push_back(std::move(made));
  }

  // Step 5: the result.
  std::vector<run::ExternalRepo> out;
  for (auto& found : tops) {
    if (!found.repo) continue;
    if (found.written || !found.repo->commits.empty() || !found.repo->prs.empty()) out.push_back(std::move(*found.repo));
  }
  for (auto& r : pr_only) out.push_back(std::move(r));
  if (out.size() > 5) out.resize(5);
  co_return out;
}

}  // namespace pellakin::coding_git
