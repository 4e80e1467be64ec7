#include "engine/src/coding_git/diff_source.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/coding_git/change_list.hpp"
#include "engine/src/coding_git/checkpoint_restore.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::coding_git {

namespace {

bool hex_sha(std::string_view sha) {
  if (sha.size() < 4 || sha.size() > 64) return false;
  for (char c : sha) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

rt::Task<std::optional<std::string>> verified(const std::string& folder, const std::vector<std::string>& leading,
                                              std::string rev) {
  std::vector<std::string> args = {"rev-parse", "-q", "--verify", std::move(rev)};
  auto out = co_await git_output_text(folder, leading, std::move(args));
  if (!out) co_return std::nullopt;
  std::string_view trimmed = text::trim(*out);
  if (trimmed.empty()) co_return std::nullopt;
  co_return std::string(trimmed);
}

rt::Task<Result<DiffRange>> branch_range(const std::string& folder, const std::vector<std::string>& leading,
                                         std::optional<std::string> ref) {
  if (ref) {
    if (auto ok = valid_git_ref(*ref); !ok) co_return std::unexpected(ok.error());
  } else {
    std::vector<std::string> origin_head = {"symbolic-ref", "-q", "--short", "refs/remotes/origin/HEAD"};
    auto named = co_await git_output_text(folder, leading, std::move(origin_head));
    if (named && !text::trim(*named).empty()) ref = std::string(text::trim(*named));
  }
  if (!ref) {
    for (std::string candidate : {"origin/main", "origin/master", "main", "master"}) {
      std::string rev = candidate + "^{commit}";
      auto probing = verified(folder, leading, std::move(rev));
      if (co_await std::move(probing)) {
        ref = candidate;
        break;
      }
    }
  }
  if (!ref) co_return fail("No base branch found; pick one");
  std::vector<std::string> merge_base = {"merge-base", *ref, "HEAD"};
  auto base = co_await run_git_capture(folder, leading, std::move(merge_base));
  if (!base) co_return fail("No common history with the base branch");
  co_return DiffRange{{std::string(text::trim(*base))}, true};
}

rt::Task<Result<DiffRange>> commit_range(const std::string& folder, const std::vector<std::string>& leading,
                                         const std::string& sha) {
  if (!hex_sha(sha)) co_return fail("Invalid commit");
  std::vector<std::string> args = {"rev-parse", "-q", "--verify", sha + "^{commit}"};
  auto full = co_await run_git_capture(folder, leading, std::move(args));
  if (!full) co_return fail("Unknown commit");
  std::string id(text::trim(*full));
  std::string parent_rev = id + "^";
  auto probing = verified(folder, leading, std::move(parent_rev));
  auto parent = co_await std::move(probing);
  co_return DiffRange{{parent.value_or(std::string(empty_tree_id)), id}, false};
}

}  // namespace

Result<DiffSource> read_diff_source(const Json& value) {
  if (!value.is_object()) return fail("invalid type: expected internally tagged enum DiffSource");
  auto kind_at = value.find("kind");
  if (kind_at == value.end()) return fail("missing field `kind`");
  auto kind = dispatch::json_as_string(*kind_at);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "working") return DiffSource{WorkingSource{}};
  if (*kind == "run") {
    auto id_at = value.find("taskId");
    if (id_at == value.end()) return fail("missing field `taskId`");
    auto id = dispatch::json_as_u64(*id_at);
    if (!id) return std::unexpected(id.error());
    return DiffSource{RunSource{*id}};
  }
  if (*kind == "branch") {
    BranchSource branch;
    auto ref_at = value.find("baseRef");
    if (ref_at != value.end() && !ref_at->is_null()) {
      auto ref = dispatch::json_as_string(*ref_at);
      if (!ref) return std::unexpected(ref.error());
      branch.base_ref = std::move(*ref);
    }
    return DiffSource{std::move(branch)};
  }
  if (*kind == "commit") {
    auto sha_at = value.find("sha");
    if (sha_at == value.end()) return fail("missing field `sha`");
    auto sha = dispatch::json_as_string(*sha_at);
    if (!sha) return std::unexpected(sha.error());
    return DiffSource{CommitSource{std::move(*sha)}};
  }
  return failf("unknown variant `{}`, expected one of `working`, `run`, `branch`, `commit`", *kind);
}

rt::Task<Result<DiffRange>> resolve_diff_range(std::string folder, std::vector<std::string> leading, DiffSource source,
                                               std::optional<std::string> default_base) {
  if (std::holds_alternative<WorkingSource>(source)) {
    std::string rev = "HEAD";
    auto probing = verified(folder, leading, std::move(rev));
    auto head = co_await std::move(probing);
    co_return DiffRange{{head.value_or(std::string(empty_tree_id))}, true};
  }
  if (auto* branch = std::get_if<BranchSource>(&source)) {
    std::optional<std::string> ref = branch->base_ref ? branch->base_ref : default_base;
    auto ranging = branch_range(folder, leading, std::move(ref));
    co_return co_await std::move(ranging);
  }
  if (auto* commit = std::get_if<CommitSource>(&source)) {
    auto ranging = commit_range(folder, leading, commit->sha);
    co_return co_await std::move(ranging);
  }
  co_return fail("A run's diff needs its task");
}

Result<DiffRange> run_diff_range(core::Core& core, const std::string& agent_id, uint64_t task_id) {
  if (task_id > static_cast<uint64_t>(INT64_MAX)) return fail("Unknown task");
  auto task = load_task_checkpoints(core, static_cast<int64_t>(task_id));
  if (!task || task->agent_id != agent_id) return fail("Unknown task");
  if (!task->checkpoint_before || !task->checkpoint_after) return fail("This run has no checkpoint");
  return DiffRange{{*task->checkpoint_before, *task->checkpoint_after}, false};
}

process::Command diff_command(const std::string& folder, const std::vector<std::string>& leading,
                              const std::vector<std::string>& revisions, bool ignore_whitespace,
                              const std::vector<std::string>& extra) {
  process::Command command = git_command(folder, leading, false);
  command.args({"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--ignore-submodules=all"});
  if (ignore_whitespace) command.arg("-w");
  command.args(extra).args(revisions);
  return command;
}

}  // namespace pellakin::coding_git
