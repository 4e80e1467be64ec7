#include "engine/src/coding_git/nested_checkouts.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "base/fs/regular_file.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/stage_changes.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::coding_git {

namespace {

namespace nfs = std::filesystem;

bool real_folder(const nfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The work tree of the gitlink at `path` below `top`, when every folder from the top to it is a
// real folder (a link on the way would lead elsewhere).
std::optional<nfs::path> nested_work_tree(const nfs::path& top, std::string_view path) {
  nfs::path at = top;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view piece = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
    at /= std::string(piece);
    if (!real_folder(at)) return std::nullopt;
    if (slash == std::string_view::npos) return at;
    pos = slash + 1;
  }
  return std::nullopt;
}

// The git folder a gitfile names, when it lies in the `modules` of one of `git_folders`.
std::optional<std::string> submodule_git_folder(const nfs::path& work_tree, const std::vector<std::string>& git_folders) {
  auto text = fs::read_regular_file_within(work_tree / ".git", 4096);
  if (!text || !*text) return std::nullopt;
  std::string_view first = **text;
  first = first.substr(0, first.find('\n'));
  if (!first.starts_with("gitdir:")) return std::nullopt;
  nfs::path named(std::string(text::trim(first.substr(7))));
  if (named.is_relative()) named = work_tree / named;
  std::error_code ec;
  const nfs::path real = nfs::canonical(named, ec);
  if (ec || !real_folder(real)) return std::nullopt;
  for (const auto& g : git_folders) {
    const std::string modules = sandbox::canonicalize_lenient((nfs::path(g) / "modules").string());
    if (real.string() != modules && sandbox::path_within(real.string(), modules)) return real.string();
  }
  return std::nullopt;
}

}  // namespace

std::vector<NestedCheckout> nested_checkouts_of(const std::string& top, const std::vector<std::string>& git_folders,
                                                std::string_view ls_files_z) {
  std::vector<NestedCheckout> out;
  for (const auto& path : gitlink_paths(ls_files_z)) {
    auto work_tree = nested_work_tree(top, path);
    if (!work_tree) continue;
    std::error_code ec;
    const auto type = nfs::symlink_status(*work_tree / ".git", ec).type();
    std::optional<std::string> git_dir;
    if (!ec && type == nfs::file_type::directory) {
      git_dir = nfs::canonical(*work_tree / ".git", ec).string();
      if (ec) git_dir.reset();
    } else if (!ec && type == nfs::file_type::regular) {
      git_dir = submodule_git_folder(*work_tree, git_folders);
    }
    if (git_dir) out.push_back({path, work_tree->string(), std::move(*git_dir)});
  }
  return out;
}

std::vector<NestedCheckout> nested_repositories_in(const std::string& folder, const std::vector<std::string>& git_folders) {
  std::vector<NestedCheckout> out;
  std::error_code ec;
  const nfs::path root = nfs::canonical(folder, ec);
  if (ec) return out;
  auto add_below = [&](const nfs::path& checkout, const std::string& git_dir, const std::string& common_dir) {
    const std::string relative = checkout.lexically_normal().lexically_relative(root).string();
    if (relative.empty() || relative == "." || relative.starts_with("..")) return;
    if (auto work_tree = nested_work_tree(root, relative)) out.push_back({relative, work_tree->string(), git_dir, common_dir});
  };
  for (const auto& g : git_folders) {
    const nfs::path git_dir = g;
    if (git_dir.filename() != ".git" || !real_folder(git_dir)) continue;
    add_below(git_dir.parent_path(), g, "");
    // Its worktrees: each names its checkout's `.git` file in its own `gitdir`.
    for (const auto& entry : nfs::directory_iterator(git_dir / "worktrees", ec)) {
      auto named = fs::read_regular_file_within(entry.path() / "gitdir", 4096);
      if (!named || !*named || !real_folder(entry.path())) continue;
      const nfs::path gitfile(std::string(text::trim(**named)));
      std::error_code missing;
      if (gitfile.is_absolute() && nfs::symlink_status(gitfile, missing).type() == nfs::file_type::regular)
        add_below(gitfile.parent_path(), entry.path().string(), g);
    }
    ec.clear();
  }
  return out;
}

rt::Task<Result<std::vector<NestedCheckout>>> nested_checkouts(std::string top, std::vector<std::string> leading,
                                                               std::optional<std::string> index_z) {
  if (!index_z) {
    std::vector<std::string> index_args = {"ls-files", "-s", "-z"};
    auto listed = co_await run_git_capture(top, leading, std::move(index_args));
    if (!listed) co_return std::unexpected(listed.error());
    index_z = std::move(*listed);
  }
  if (gitlink_paths(*index_z).empty()) co_return std::vector<NestedCheckout>{};
  std::vector<std::string> where_args = {"rev-parse", "--absolute-git-dir", "--git-common-dir"};
  auto where = co_await run_git_capture(top, leading, std::move(where_args));
  if (!where) co_return std::unexpected(where.error());
  std::vector<std::string> git_folders;
  for (auto& line : non_blank_lines(*where)) {
    nfs::path folder(std::string(text::trim(line)));
    if (folder.is_relative()) folder = nfs::path(top) / folder;
    git_folders.push_back(folder.lexically_normal().string());
  }
  co_return nested_checkouts_of(top, git_folders, *index_z);
}

void aim_at_nested(process::Command& command, const NestedCheckout& nested) {
  command.env("GIT_DIR", nested.git_dir)
      .env("GIT_WORK_TREE", nested.work_tree)
      .env("GIT_COMMON_DIR", nested.common_dir.empty() ? nested.git_dir : nested.common_dir)
      .cwd(nested.work_tree);
}

rt::Task<std::optional<std::vector<std::string>>> nested_filter_config(std::string top, NestedCheckout nested) {
  process::Command command =
      git_read_command(top, {}, {"config", "-z", "--show-scope", "--get-regexp", std::string(pinned_config_keys)});
  aim_at_nested(command, nested);
  auto output = co_await process::command_output(std::move(command), git_query_limit);
  if (!output || !output->code || (*output->code != 0 && *output->code != 1)) co_return std::nullopt;
  // The nested repository's own configuration may be a run's even in the user's checkout: a
  // submodule's git folder made during a run was held by no wall.
  co_return pinned_config_options(*output->code == 0 ? std::string_view(output->out) : std::string_view(),
                                  nested.work_tree, run_may_change(nested.work_tree));
}

rt::Task<Result<process::CommandOutput>> nested_git_output(std::string top, NestedCheckout nested,
                                                           std::vector<std::string> leading,
                                                           std::vector<std::string> args) {
  process::Command command = git_read_command(top, leading, args);
  aim_at_nested(command, nested);
  co_return co_await process::command_output(std::move(command), git_query_limit);
}

}  // namespace pellakin::coding_git
