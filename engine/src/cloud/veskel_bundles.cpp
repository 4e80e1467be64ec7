// The job's git history into a box and its commits back out, as bundle files moved by the tool's
// push and pull: nothing is cloned from a server, and only what the other side lacks travels.
#include <fmt/format.h>

#include "base/core/random.hpp"
#include "base/process/async.hpp"
#include "base/text/quoted_value.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/cloud/veskel_backend.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/rt/child_env.hpp"

namespace pellakin::cloud {
namespace {

// The box gets a fixed committer of its own; the owner's identity never leaves this computer.
constexpr std::string_view box_committer = "pellakin@localhost";

std::string joined(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : std::string(sep)) + w;
  return out;
}

// The first text that may not go into a git command line gives the error.
Status check_refs(const std::string& first, const std::string& second, const std::optional<std::string>& third) {
  if (!valid_cloud_ref(first)) return failf("Invalid git ref: {}", text::quoted_value(first));
  if (!valid_cloud_ref(second)) return failf("Invalid git ref: {}", text::quoted_value(second));
  if (third && !valid_cloud_ref(*third)) return failf("Invalid git ref: {}", text::quoted_value(*third));
  return {};
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

rt::Task<Result<std::string>> git_in_worktree(const VeskelBackend& backend, std::string worktree,
                                              std::vector<std::string> args, std::optional<std::string> box_folder) {
  // The repository is not ours: its filter drivers stay off beside the runner's fixed options.
  auto reading = coding_git::git_filter_config(worktree);
  auto filters = co_await std::move(reading);
  std::vector<std::string> leading = filters.value_or(std::vector<std::string>{});
  leading.insert(leading.end(), {"-C", worktree});
  process::Command command = box_folder ? coding_git::git_command_writing(worktree, leading, *box_folder, backend.git)
                                        : coding_git::git_command_of(backend.git, worktree, leading, false);
  rt::scrub_child_env(command);
  if (!args.empty() && coding_git::git_talks_to_remotes(args.front())) coding_git::permit_git_transport(command);
  command.args(args);
  process::RunOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(backend.long_timeout);
  auto running = process::run_async(std::move(command), options);
  auto ran = co_await std::move(running);
  if (!ran) co_return failf("Cannot run git: {}", ran.error());
  if (ran->timed_out) co_return failf("git {} timed out", joined(args, " "));
  if (ran->status.success()) co_return std::string(text::trim(text::lossy_utf8(ran->out)));
  co_return failf("git {} failed: {}", args.empty() ? std::string() : args.front(), text_tail(text::lossy_utf8(ran->err)));
}

rt::Task<Status> push_seed_bundle(const VeskelBackend& backend, CloudBox box, SeedSpec seed) {
  if (auto checked = check_refs(seed.commit, seed.branch, seed.have); !checked) co_return std::unexpected(checked.error());
  const std::string n = uuid_v4_simple();
  const std::string ref = "refs/pellakin-cloud/seed-" + n;
  auto folder = ensure_box_folder(backend.state_folder, box.name);
  if (!folder) co_return std::unexpected(folder.error());
  const auto local = *folder / fmt::format("seed-{}.bundle", n);

  auto marking = git_in_worktree(backend, seed.worktree, {"update-ref", ref, seed.commit});
  if (auto marked = co_await std::move(marking); !marked) co_return std::unexpected(marked.error());
  std::vector<std::string> bundle_args = {"bundle", "create", "-q", local.string(), ref};
  if (seed.have) bundle_args.push_back("^" + *seed.have);
  auto bundling = git_in_worktree(backend, seed.worktree, std::move(bundle_args), folder->string());
  auto bundled = co_await std::move(bundling);
  auto unmarking = git_in_worktree(backend, seed.worktree, {"update-ref", "-d", ref});
  (void)co_await std::move(unmarking);
  if (!bundled) {
    remove_quietly(local);
    co_return std::unexpected(bundled.error());
  }

  const std::string remote = fmt::format("/tmp/pk-seed-{}.bundle", n);
  std::vector<std::string> push = {"push", box_reference(box), local.string(), remote, "--json"};
  auto pushing = run_veskel_success(backend.long_timeout, backend, std::move(push));
  auto pushed = co_await std::move(pushing);
  remove_quietly(local);
  if (!pushed) co_return fail(tool_error_text(pushed.error(), "push"));

  std::vector<std::string> script = {"set -e"};
  if (seed.have) {
    script.push_back(fmt::format("cd {}", shell_quote(box.workdir)));
  } else {
    script.push_back(fmt::format("test ! -e {0} || {{ echo 'the workdir already exists' >&2; exit 1; }}; git init -q {0} "
                                 "&& cd {0}",
                                 shell_quote(box.workdir)));
  }
  script.push_back(fmt::format("git fetch -q {} {}", shell_quote(remote), shell_quote(ref)));
  script.push_back(fmt::format("git checkout -q -B {} FETCH_HEAD", shell_quote(seed.branch)));
  script.push_back("git config user.name Pellakin");
  script.push_back(fmt::format("git config user.email {}", shell_quote(box_committer)));
  script.push_back(fmt::format("test \"$(git rev-parse HEAD)\" = \"$(git rev-parse {})\"", shell_quote(seed.commit + "^{commit}")));
  script.push_back(fmt::format("rm -f {}", shell_quote(remote)));
  auto seeding = cloud_box_exec(backend, std::move(box), joined(script, "; "), "Seeding the repo");
  auto seeded = co_await std::move(seeding);
  if (!seeded) co_return std::unexpected(seeded.error());
  co_return Status{};
}

rt::Task<Result<std::string>> fetch_box_results(const VeskelBackend& backend, CloudBox box, std::string base,
                                                std::string branch, std::string worktree) {
  if (auto checked = check_refs(base, branch, std::nullopt); !checked) co_return std::unexpected(checked.error());
  const std::string n = uuid_v4_simple();
  const std::string remote = fmt::format("/tmp/pk-out-{}.bundle", n);
  const std::string head_ref = "refs/heads/" + branch;
  std::vector<std::string> script = {
      "set -e",
      fmt::format("cd {}", shell_quote(box.workdir)),
      fmt::format("head=$(git rev-parse --verify -q {})", shell_quote(head_ref + "^{commit}")),
      fmt::format("base=$(git rev-parse --verify -q {})", shell_quote(base + "^{commit}")),
      "if [ \"$head\" = \"$base\" ]; then echo \"same $head\"; exit 0; fi",
      "git merge-base --is-ancestor \"$base\" \"$head\" || { echo 'the branch does not descend from the base' >&2; exit 1; }",
      fmt::format("git bundle create -q {} {} {}", shell_quote(remote), shell_quote(head_ref), shell_quote("^" + base)),
      "echo \"bundle $head\"",
  };
  auto bundling = cloud_box_exec(backend, box, joined(script, "; "), "Bundling the branch");
  auto bundled = co_await std::move(bundling);
  if (!bundled) co_return std::unexpected(bundled.error());

  std::optional<std::string> box_head;
  bool same = false;
  for (std::string_view rest = *bundled; !rest.empty();) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with("\r")) line.remove_suffix(1);
    if (line.starts_with("same ")) {
      same = true;
      break;
    }
    if (line.starts_with("bundle ")) {
      box_head = std::string(text::trim(line.substr(7)));
      break;
    }
  }
  if (same) {
    auto reading = git_in_worktree(backend, worktree, {"rev-parse", "HEAD"});
    co_return co_await std::move(reading);
  }
  if (!box_head) co_return failf("Unexpected output while bundling: {}", text_tail(*bundled));

  auto folder = ensure_box_folder(backend.state_folder, box.name);
  if (!folder) co_return std::unexpected(folder.error());
  const auto local = *folder / fmt::format("out-{}.bundle", n);
  auto outcome = [&]() -> rt::Task<Result<std::string>> {
    std::vector<std::string> pull = {"pull", box_reference(box), remote, local.string(), "--json"};
    auto pulling = run_veskel_success(backend.long_timeout, backend, std::move(pull));
    auto pulled = co_await std::move(pulling);
    if (!pulled) co_return fail(tool_error_text(pulled.error(), "pull"));
    auto fetching = git_in_worktree(backend, worktree, {"fetch", "-q", "--no-recurse-submodules", "--upload-pack=git-upload-pack", local.string(), head_ref},
                                    folder->string());
    if (auto fetched = co_await std::move(fetching); !fetched) co_return std::unexpected(fetched.error());
    auto naming = git_in_worktree(backend, worktree, {"rev-parse", "FETCH_HEAD"});
    auto fetched_head = co_await std::move(naming);
    if (!fetched_head) co_return std::unexpected(fetched_head.error());
    if (*fetched_head != *box_head) co_return failf("The bundle holds {}, the box said {}", *fetched_head, *box_head);
    auto merging = git_in_worktree(backend, worktree, {"merge", "--ff-only", "-q", "FETCH_HEAD"});
    if (auto merged = co_await std::move(merging); !merged) co_return std::unexpected(merged.error());
    auto reading = git_in_worktree(backend, worktree, {"rev-parse", "HEAD"});
    co_return co_await std::move(reading);
  };
  auto bringing = outcome();
  auto brought = co_await std::move(bringing);
  remove_quietly(local);
  co_return brought;
}

}  // namespace pellakin::cloud
