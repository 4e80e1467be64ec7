#include "engine/src/coding_git/stage_changes.hpp"

#include <fmt/format.h>

#include "base/process/command_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"

namespace pellakin::coding_git {

namespace {

rt::Task<Result<process::CommandOutput>> stage_git(const StageRequest& request, std::vector<std::string> args,
                                                   std::optional<std::string> input) {
  process::Command command = git_command(request.folder, request.leading, false);
  command.args(args);
  for (const auto& [name, value] : request.env) command.env(name, value);
  if (input) co_return co_await process::command_output(std::move(command), request.limit, std::move(*input));
  co_return co_await process::command_output(std::move(command), request.limit);
}

void add_nul_terminated(std::string& out, std::string_view item) {
  out += item;
  out.push_back('\0');
}

}  // namespace

std::vector<std::string> gitlink_paths(std::string_view ls_files_z) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < ls_files_z.size()) {
    std::size_t end = ls_files_z.find('\0', pos);
    std::string_view entry = ls_files_z.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    auto tab = entry.find('\t');
    if (entry.starts_with("160000 ") && tab != std::string_view::npos) out.emplace_back(entry.substr(tab + 1));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

bool chosen_path(std::string_view path, const std::vector<std::string>& chosen) {
  for (std::string_view c : chosen) {
    while (c.ends_with('/')) c.remove_suffix(1);
    if (c.empty() || c == "." || path == c || (path.starts_with(c) && path[c.size()] == '/')) return true;
  }
  return false;
}

rt::Task<Result<void>> stage_changes(StageRequest request) {
  std::vector<std::string> list_args = {"ls-files", "-s", "-z"};
  auto listed = co_await stage_git(request, std::move(list_args), std::nullopt);
  if (!listed) co_return std::unexpected(listed.error());
  if (!listed->success()) co_return fail(git_output_lines(*listed));
  std::vector<std::string> gitlinks;
  for (auto& path : gitlink_paths(listed->out))
    if (!request.paths || request.paths->empty() || chosen_path(path, *request.paths)) gitlinks.push_back(std::move(path));

  std::string specs;
  if (!request.paths || request.paths->empty()) {
    add_nul_terminated(specs, ":(top)");
  } else {
    for (const auto& p : *request.paths) add_nul_terminated(specs, fmt::format(":(top,literal){}", p));
  }
  for (const auto& g : gitlinks) add_nul_terminated(specs, fmt::format(":(exclude,top,literal){}", g));
  std::vector<std::string> add_args = {"add", "-A", "--pathspec-from-file=-", "--pathspec-file-nul"};
  auto added = co_await stage_git(request, std::move(add_args), std::move(specs));
  if (!added) co_return std::unexpected(added.error());
  if (!added->success()) co_return fail(git_output_lines(*added));
  if (gitlinks.empty()) co_return Result<void>{};

  std::string names;
  for (const auto& g : gitlinks) add_nul_terminated(names, g);
  std::vector<std::string> update_args = {"update-index", "--add", "--remove", "-z", "--stdin"};
  auto updated = co_await stage_git(request, std::move(update_args), std::move(names));
  if (!updated) co_return std::unexpected(updated.error());
  if (!updated->success()) co_return fail(git_output_lines(*updated));
  co_return Result<void>{};
}

}  // namespace pellakin::coding_git
