#include "engine/src/coding_git/workspace_repo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/core/random.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/exclude_file.hpp"
#include "base/process/command_output.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/rt/search_path.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/coding_git/checkpoints.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/github_pull.hpp"
#include "engine/src/coding_git/repo_lock.hpp"
#include "engine/src/core/user_programs.hpp"
#include "engine/src/coding_git/workspace_sync.hpp"
#include "engine/src/coding_git/github_address.hpp"
#include "engine/src/coding_git/gh_command.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::coding_git {

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto gh_sign_in_limit = 15s;
constexpr auto gh_create_limit = 60s;
constexpr std::string_view repo_name_text = "The repository name may only use letters, digits, dot, dash and underscore.";

bool valid_repo_name(std::string_view name) {
  if (name.empty() || name.starts_with('-') || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

// A gitignore line that matches exactly this path from the top.
std::string literal_exclude_line(std::string_view path) {
  std::string line = "/";
  for (char c : path) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') line.push_back('\\');
    // A pattern is one line: a line end in a name is matched by "?" (any one character), so
    // the name cannot add a line of its own.
    line.push_back(c == '\n' || c == '\r' ? '?' : c);
  }
  std::size_t spaces = 0;
  while (spaces < line.size() && line[line.size() - 1 - spaces] == ' ') ++spaces;
  if (spaces > 0) {
    line.resize(line.size() - spaces);
    for (std::size_t i = 0; i < spaces; ++i) line += "\\ ";
  }
  return line;
}

// Keeps secret-looking untracked files out of the first commit: they go into info/exclude.
// The paths kept out, or the error.
rt::Task<Result<std::vector<std::string>>> exclude_secret_files(const std::string& workspace,
                                                                const std::vector<std::string>& overrides) {
  std::vector<std::string> list_args = {"ls-files", "--others", "--exclude-standard", "-z"};
  auto listed = co_await run_git_capture(workspace, overrides, std::move(list_args));
  if (!listed) co_return std::unexpected(listed.error());
  std::vector<std::string> secrets;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    std::size_t nul = rest.find('\0');
    std::string_view path = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (!path.empty() && secret_file_name(path)) secrets.emplace_back(path);
  }
  if (secrets.empty()) co_return secrets;
  std::vector<std::string> where_args = {"rev-parse", "--git-path", "info/exclude"};
  auto where = co_await run_git_capture(workspace, overrides, std::move(where_args));
  if (!where) co_return std::unexpected(where.error());
  stdfs::path exclude = make_absolute(workspace, text::trim(*where));
  // The git folder is one a run may write: the file is opened beneath it, never through a link.
  std::string lines;
  for (const auto& path : secrets) lines += "\n" + literal_exclude_line(path);
  lines += "\n";
  // Made with the user's umask, as git's own would be; an existing file keeps its mode.
  const std::string git_folder = exclude.parent_path().parent_path().string();
  auto added = [&](std::string_view current) { return std::string(current) + lines; };
  if (int err = fs::rewrite_exclude_file(git_folder, added, process::children_mode(0666), process::children_mode(0777)))
    co_return fail(fs::exclude_file_error(git_folder, err));
  co_return secrets;
}

Status write_readme(const stdfs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return fail(std::error_code(errno, std::generic_category()).message());
  bool ok = std::fwrite(dev_repo_readme.data(), 1, dev_repo_readme.size(), f) == dev_repo_readme.size();
  int err = ok ? 0 : errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return fail(std::error_code(err, std::generic_category()).message());
  return {};
}

// The new repository becomes origin, through the engine's own git, and the branch follows its
// copy there. The branch goes up with the publish that follows, as any run's work does: a push
// here would leave that publish nothing to push (its landing unpushed) and would send a held
// run's work up.
rt::Task<Status> link_new_repo(const std::string& workspace, const GitOverrides& overrides, const std::string& url) {
  std::vector<std::string> add_args = {"remote", "add", "origin", url + ".git"};
  auto adding = workspace_git(workspace, overrides, std::move(add_args));
  auto added = git_ok_or_error(co_await std::move(adding));
  if (!added) co_return fail(added.error());
  auto branch = co_await git_symbolic_ref(workspace, overrides);
  if (!branch) co_return Status{};
  const std::vector<std::pair<std::string, std::string>> upstream = {{"remote", "origin"},
                                                                     {"merge", "refs/heads/" + *branch}};
  for (const auto& [key, value] : upstream) {
    std::vector<std::string> config_args = {"config", fmt::format("branch.{}.{}", *branch, key), value};
    (void)co_await workspace_git(workspace, overrides, std::move(config_args));
  }
  co_return Status{};
}

// The repository creation after its preconditions held; the address or the note's text.
rt::Task<Result<std::string>> create_workspace_repo(std::string gh, std::string search_path, std::string workspace,
                                                    std::string remote_id, std::vector<std::string>& kept_out) {
  std::error_code ec;
  stdfs::create_directories(workspace, ec);
  if (ec) co_return fail(ec.message());
  // A new repository first, so that the lock below is the one every later change of it takes.
  if (!stdfs::exists(stdfs::symlink_status(stdfs::path(workspace) / ".git", ec))) {
    std::vector<std::string> init_args = {"init", "-q", "-b", "main"};
    std::vector<std::string> no_options;
    auto init = co_await git_output(workspace, no_options, std::move(init_args));
    if (!init) co_return std::unexpected(init.error());
    if (!init->success()) co_return fail(git_output_lines(*init));
  }
  RepoLock held = co_await git_common_dir(workspace);
  auto overrides = co_await ensure_git_identity(workspace);
  if (!overrides) co_return fail(std::string(sync_settings_text));
  auto excluded = co_await exclude_secret_files(workspace, *overrides);
  if (!excluded) co_return std::unexpected(excluded.error());
  kept_out = *excluded;
  std::string message(dev_repo_commit_message);
  auto committed = co_await workspace_commit(workspace, *overrides, message);
  if (!committed) co_return std::unexpected(committed.error());
  if (*committed == CommitOutcome::nothing_to_commit) {
    std::string head_rev = "HEAD";
    auto probing = git_rev_exists(workspace, *overrides, head_rev);
    auto head = co_await std::move(probing);
    if (!head) co_return std::unexpected(head.error());
    if (!*head) {
      if (auto written = write_readme(stdfs::path(workspace) / "README.md"); !written)
        co_return std::unexpected(written.error());
      auto again = co_await workspace_commit(workspace, *overrides, message);
      if (!again) co_return std::unexpected(again.error());
    }
  }
  std::string name = dev_repo_name(remote_id);
  auto created = co_await gh_repo_create(gh, search_path, name);
  if (!created && text::ascii_lower(created.error()).find("already exists") != std::string::npos) {
    std::string second = fmt::format("{}-{}", name, uuid_v4().substr(0, 4));
    created = co_await gh_repo_create(gh, search_path, second);
  }
  if (!created) co_return created;
  auto linking = link_new_repo(workspace, *overrides, *created);
  if (auto linked = co_await std::move(linking); !linked) co_return std::unexpected(linked.error());
  co_return created;
}

}  // namespace

void add_run_note(core::Core& core, int64_t task_id, std::string text) {
  core.run_notes.with([&](auto& notes) { notes.emplace_back(task_id, std::move(text)); });
}

rt::Task<Result<bool>> git_rev_exists(std::string folder, std::vector<std::string> leading, std::string revision) {
  std::vector<std::string> args = {"rev-parse", "--verify", "-q", std::move(revision)};
  auto out = co_await git_output(std::move(folder), std::move(leading), std::move(args));
  if (!out) co_return std::unexpected(out.error());
  co_return out->success();
}

std::optional<std::string> connector_agent_repo(sqlite::Database& db, const std::string& agent_id) {
  auto repo = db.query_value<std::string>(
      "SELECT repo FROM connector_agents WHERE local_id = ?1 AND repo IS NOT NULL LIMIT 1", agent_id);
  if (!repo || !*repo) return std::nullopt;
  return **repo;
}

process::Command gh_workspace_command(const std::string& gh_path, const std::string& search_path,
                                      const std::string& folder, const std::vector<std::string>& args) {
  process::Command command = gh_command_at(gh_path, search_path);
  std::error_code ec;
  if (stdfs::is_directory(folder, ec)) command.cwd(folder);
  command.args(args);
  return command;
}

rt::Task<Result<std::string>> gh_repo_create(std::string gh_path, std::string search_path, std::string name) {
  if (!valid_repo_name(name)) co_return fail(std::string(repo_name_text));
  auto command = gh_workspace_command(gh_path, search_path, "/", {"repo", "create", name, "--private"});
  auto out = co_await process::command_output(std::move(command), gh_create_limit);
  if (!out) co_return std::unexpected(out.error());
  if (!out->success()) co_return fail(git_output_lines(*out));
  for (const auto& line : non_blank_lines(out->out)) {
    if (auto url = github_repo_url(line)) co_return *url;
  }
  co_return fail("GitHub did not return the new repository's address.");
}

std::string dev_repo_name(std::string_view remote_id) {
  std::string prefix;
  std::size_t pos = 0;
  for (int n = 0; n < 8 && pos < remote_id.size(); ++n) {
    std::size_t start = pos;
    (void)text::next_code_point(remote_id, pos);
    prefix.append(remote_id.substr(start, pos - start));
  }
  return "corvessa-dev-" + prefix;
}

bool secret_file_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == ".env" || name.starts_with(".env.") || name.ends_with(".pem") || name.ends_with(".key") ||
         name.starts_with("id_rsa") || name.starts_with("id_ed25519") ||
         (name.starts_with("credentials") && name.ends_with(".json"));
}

rt::Task<std::optional<std::string>> workspace_sync(core::CorePtr core, agent::Agent agent, int64_t task_id,
                                                    std::string workspace, bool creation_allowed) {
  if (auto origin = co_await workspace_git_dir(workspace)) {
    if (auto url = github_repo_url(*origin)) co_return url;
  }
  auto configured = core->with_db([&](sqlite::Database& db) { return connector_agent_repo(db, agent.id); });
  // The service's own value reaches git only in one of GitHub's two plain forms.
  if (configured) {
    if (auto url = github_sync_address(*configured)) co_return url;
  }
  if (!creation_allowed) co_return std::nullopt;
  if (core->repo_creation_tried.with([&](auto& tried) { return tried.contains(agent.id); })) co_return std::nullopt;
  // Never a gh a run could have put in one of the agents' folders on the search path.
  std::string search_path = core::user_program_path(*core);
  auto gh = rt::find_program_outside_runs("gh", search_path);
  if (!gh) co_return std::nullopt;
  std::string host(github_host);
  auto status_command = gh_workspace_command(*gh, search_path, workspace, {"auth", "status", "--hostname", host});
  auto probing = process::command_output(std::move(status_command), gh_sign_in_limit);
  auto signed_in = co_await std::move(probing);
  if (!signed_in || !signed_in->success()) co_return std::nullopt;
  auto remote_id = core->with_db([&](sqlite::Database& db) {
    return db.query_value<std::string>("SELECT remote_id FROM connector_agents WHERE local_id = ?1 LIMIT 1", agent.id);
  });
  if (!remote_id || !*remote_id) co_return std::nullopt;
  if (!core->repo_creation_tried.with([&](auto& tried) { return tried.insert(agent.id).second; })) co_return std::nullopt;

  std::vector<std::string> kept_out;
  auto creating = create_workspace_repo(*gh, search_path, workspace, **remote_id, kept_out);
  auto created = co_await std::move(creating);
  if (!kept_out.empty()) {
    add_run_note(*core, task_id,
                 rt::redact_secrets(fmt::format("These files look like secrets and were kept out of the new "
                                                "repository: {}", fmt::join(kept_out, ", "))));
  }
  if (!created) {
    add_run_note(*core, task_id, rt::redact_secrets(created.error()));
    co_return std::nullopt;
  }
  core->repo_refresh_flag.store(true);
  co_return std::move(*created);
}

}  // namespace pellakin::coding_git
