#include "engine/src/coding_git/checkpoints.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>


#include <cstdlib>
#include <functional>
#include <utility>

#include "base/text/shell_word.hpp"
#include "base/core/random.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/file_copy.hpp"
#include "base/fs/files.hpp"
#include "base/process/command_output_made_input.hpp"
#include "base/text/line_split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/repo_lock.hpp"
#include "engine/src/coding_git/stage_changes.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/sleep.hpp"

namespace pellakin::coding_git {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What every checkpoint git gets: the private index when given, the nested repository named
// outright when given, and the engine's name on what it commits.
void checkpoint_settings(process::Command& command, const std::optional<std::string>& index,
                         const std::optional<NestedCheckout>& nested) {
  if (nested) aim_at_nested(command, *nested);
  if (index) command.env("GIT_INDEX_FILE", *index);
  command.env("GIT_AUTHOR_NAME", std::string(engine_git_name))
      .env("GIT_COMMITTER_NAME", std::string(engine_git_name))
      .env("GIT_AUTHOR_EMAIL", std::string(engine_git_email))
      .env("GIT_COMMITTER_EMAIL", std::string(engine_git_email));
}

void add_checkpoint_options(std::vector<std::string>& extra) {
  extra.insert(extra.end(), {"-c", "core.splitIndex=false", "-c", "commit.gpgsign=false"});
}

}  // namespace

rt::Task<Result<process::CommandOutput>> checkpoint_git(std::string folder, std::vector<std::string> extra,
                                                        std::vector<std::string> args, std::optional<std::string> index,
                                                        std::optional<NestedCheckout> nested) {
  add_checkpoint_options(extra);
  process::Command command = git_read_command(folder, extra, args);
  checkpoint_settings(command, index, nested);
  co_return co_await process::command_output(std::move(command), git_query_limit);
}

std::string sanitize_ref_piece(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = text::next_code_point(text, pos);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out.empty() ? "_" : out;
}

std::string checkpoint_ref_name(std::string_view agent_id, int64_t task_id, std::string_view label) {
  return fmt::format("refs/pellakin/ck/{}/{}/{}", sanitize_ref_piece(agent_id), task_id, label);
}

stdfs::path make_absolute(const stdfs::path& base, std::string_view path) {
  if (path.starts_with('/')) return stdfs::path(std::string(path));
  return base / std::string(path);
}

stdfs::path checkpoint_index_dir(const stdfs::path& data_dir) { return data_dir / "checkpoint-index"; }

Status make_private_folder(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) return fail(std::error_code(errno, std::generic_category()).message());
  return {};
}

namespace {

// A new name for a private index copy in `dir` (made 0700 when missing); nothing is made there.
Result<std::string> private_index_name(const stdfs::path& dir) {
  if (auto made = make_private_folder(dir); !made) return std::unexpected(made.error());
  return (dir / fmt::format("pk-ck-{}.idx", uuid_v4())).string();
}

// `real_index` copied into a fresh private file at `path` (private_index_name's), ours alone:
// made with O_EXCL and mode 0600 in a 0700 folder, so no other user can swap or read it while
// git writes the tree. No index yet leaves no file.
Status copy_index_to(const std::string& path, const std::string& real_index) {
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return fail(fs::errno_text(errno));
  auto failed = [&](std::string why) -> Status {
    ::unlink(path.c_str());
    return fail(std::move(why));
  };
  // Without waiting: a run's FIFO in the index's place would hold the open (failed below as no plain file).
  UniqueFd in(::open(real_index.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) {
    const int err = errno;
    ::unlink(path.c_str());
    // No commits yet: git starts from an empty index, which an empty file is not.
    if (err == ENOENT) return {};
    return fail(fs::errno_text(err));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return failed("the repository's index is not a plain file");
  if (auto copied = fs::copy_file_data(in.get(), out.get()); !copied) return failed(copied.error());
  // The copy keeps the index's time: git takes an entry changed within the second the index
  // was written for one to read again (its racy entries), and a copy made later would have it
  // trust a same-size rewrite of that second as unchanged.
  if (::fstat(in.get(), &st) == 0) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(out.get(), times);
  }
  return {};
}

// A private copy of `real_index` in `dir` (copy_index_to's), by its path.
Result<std::string> private_index_copy(const stdfs::path& dir, const std::string& real_index) {
  auto path = private_index_name(dir);
  if (!path) return std::unexpected(path.error());
  if (auto copied = copy_index_to(*path, real_index); !copied) return std::unexpected(copied.error());
  return path;
}

Result<std::string> trimmed_or_error(const Result<process::CommandOutput>& out) {
  if (!out) return std::unexpected(out.error());
  if (!out->success()) return fail(git_output_lines(*out));
  return std::string(text::trim(out->out));
}

// The first `n` lines of a text, "\n" or "\r\n" removed.
std::vector<std::string> first_lines(std::string_view text, std::size_t n) {
  std::vector<std::string> lines;
  for (auto line : text::split_lines(text)) {
    if (lines.size() == n) break;
    lines.emplace_back(line);
  }
  return lines;
}

rt::Task<std::optional<std::string>> head_commit(std::string folder, std::vector<std::string> extra,
                                                std::optional<NestedCheckout> nested) {
  std::vector<std::string> head_args = {"rev-parse", "-q", "--verify", "HEAD"};
  auto out = co_await checkpoint_git(std::move(folder), std::move(extra), head_args, std::nullopt, std::move(nested));
  if (!out || !out->success()) co_return std::nullopt;
  std::string_view head = text::trim(out->out);
  if (head.empty()) co_return std::nullopt;
  co_return std::string(head);
}

// A private copy of the index, for the work tree staged into it; the file goes with it.
struct StagedSnapshot {
  std::string path;
  explicit StagedSnapshot(std::string p) : path(std::move(p)) {}
  StagedSnapshot(StagedSnapshot&& other) noexcept : path(std::exchange(other.path, {})) {}
  StagedSnapshot& operator=(StagedSnapshot&&) = delete;
  ~StagedSnapshot() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The staging of the work tree into the private copy `index` of the index.
StageRequest snapshot_stage(const std::string& folder, const std::vector<std::string>& extra, const std::string& index,
                            const std::optional<NestedCheckout>& nested) {
  StageRequest stage{folder, extra, {{"GIT_INDEX_FILE", index}}, std::nullopt, git_query_limit, nested};
  stage.leading.insert(stage.leading.end(), {"-c", "core.splitIndex=false"});
  return stage;
}

// The staged private index as a tree, a commit of it on the parent (none: a root commit) and the
// ref to it, in one step: where a run may write the folder every git there starts the walls,
// and a turn records two checkpoints. Prints the commit.
constexpr const char* kRecordCheckpoint =
    "tree=$(\"$@\" write-tree) || exit\n"
    "if [ -n \"$PK_CHECKPOINT_PARENT\" ]; then\n"
    "  commit=$(\"$@\" commit-tree \"$tree\" -p \"$PK_CHECKPOINT_PARENT\" -m 'pellakin checkpoint') || exit\n"
    "else\n"
    "  commit=$(\"$@\" commit-tree \"$tree\" -m 'pellakin checkpoint') || exit\n"
    "fi\n"
    "\"$@\" update-ref \"$PK_CHECKPOINT_REF\" \"$commit\" || exit\n"
    // The refs of the tasks the chat no longer keeps go in the same start; one that cannot go
    // leaves the checkpoint made.
    "if [ -n \"$PK_CHECKPOINT_DROP\" ]; then\n"
    "  printf 'delete %s\\n' $PK_CHECKPOINT_DROP | \"$@\" update-ref --stdin >&2 ||\n"
    "    for ref in $PK_CHECKPOINT_DROP; do \"$@\" update-ref -d \"$ref\" >&2; done\n"
    "fi\n"
    "printf '%s\\n' \"$commit\"\n"
    // Files the staging could not read are out of it: said after the commit.
    "[ \"${PK_ADDED:-0}\" = 0 ] || printf 'unread\\n'\n";

// A step started before its plan is made reads the options of its git from its first line of
// input ("stop": none of this step's work), as shell words that name a line feed "$PK_NL", then the
// parent from its second line, the pathspecs from the rest.
constexpr const char* kReadOptionsAndParent =
    "IFS= read -r PK_CHECKPOINT_OPTIONS || exit\n"
    "[ \"$PK_CHECKPOINT_OPTIONS\" != stop ] || exit 0\n"
    "PK_NL='\n'\n"
    "eval \"set -- \\\"\\$@\\\" $PK_CHECKPOINT_OPTIONS\"\n"
    "IFS= read -r PK_CHECKPOINT_PARENT || exit\n";

// `options` as the one line of shell words kReadOptionsAndParent reads.
std::string options_line(const std::vector<std::string>& options) {
  std::string line;
  for (const auto& option : options) {
    // A line feed leaves the quotes for the one the script keeps: the line stays one line.
    std::string word;
    for (char c : text::shell_quote(option)) {
      if (c == '\n') word += "'\"$PK_NL\"'";
      else word.push_back(c);
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return line + "\n";
}

// The staging line a step runs before its record (kRecordCheckpoint, a tree's write) when one
// `git add` stages everything (its pathspecs on standard input): the whole snapshot is then one
// start of the walls.
// Keeping going, a file git cannot read is left out (git then ends with 1) and the rest staged.
std::string staging_line(bool keep_going) {
  std::string line = "\"$@\"";
  for (std::string_view arg : kStageAllArgs) {
    line += fmt::format(" {}", arg);
    if (keep_going && arg == "add") line += fmt::format(" {}", kKeepGoingOption);
  }
  if (!keep_going) return line + " >&2 || exit\n";
  return line + " >&2; PK_ADDED=$?; [ \"$PK_ADDED\" -le 1 ] || exit \"$PK_ADDED\"\n";
}

// The options of a checkpoint's git in `stage`: its staging's and the checkpoint's own.
std::vector<std::string> record_options(const StageRequest& stage) {
  std::vector<std::string> options = stage.leading;
  add_checkpoint_options(options);
  return options;
}

// The step of `record` (a script of git_script_command's) in the private index `stage` names,
// with `env`.
process::Command record_command(const StageRequest& stage, const std::string& record,
                                const std::vector<std::pair<std::string, std::string>>& env) {
  process::Command command = git_script_command(stage.folder, record_options(stage), record);
  std::optional<std::string> index;
  for (const auto& [name, value] : stage.env)
    if (name == "GIT_INDEX_FILE") index = value;
  checkpoint_settings(command, index, stage.nested);
  for (const auto& [name, value] : env) command.env(name, value);
  return command;
}

// The work tree staged by `plan` into the private index `stage` names, then `record` (a script of
// git_script_command's) with `env`, in one step where one `git add` stages it all.
rt::Task<Result<process::CommandOutput>> staged_record(StageRequest stage, StagingPlan plan, std::string record,
                                                       std::vector<std::pair<std::string, std::string>> env) {
  std::optional<std::string> input;
  if (plan.one_add()) {
    record = staging_line(stage.unread_errors != nullptr) + record;
    input = std::move(plan.specs);
  } else {
    auto carrying = carry_out_staging(stage, std::move(plan));
    if (auto added = co_await std::move(carrying); !added) co_return std::unexpected(added.error());
  }
  process::Command command = record_command(stage, record, env);
  auto recording = input ? process::command_output(std::move(command), git_query_limit, std::move(*input))
                         : process::command_output(std::move(command), git_query_limit);
  co_return co_await std::move(recording);
}

// The checkpoint's step in the private index `index` of the checkout at `folder` (or of its
// nested repository), started at once (its walls, where a run may write, come up meanwhile):
// `ready` first (the filter options of the checkpoint's git; nothing: none of this step's), then
// the staging planned and HEAD read, and the step reads its git's options from its first line of
// input and the parent from its second, or "stop" where the plan needs steps of its own, which
// follow it. The caller holds the repository's lock from `ready` on. Nothing where `ready`
// answered nothing.
rt::Task<std::optional<Result<Checkpoint>>> checkpoint_step(
    std::string folder, std::string index, std::optional<NestedCheckout> nested, std::string ref, std::string dropped,
    std::function<rt::Task<std::optional<std::vector<std::string>>>()> ready,
    std::optional<std::string>* listed = nullptr) {
  bool stopped = false;
  std::string unread_errors;  // of the staging's own steps, where it needs them
  std::optional<StageRequest> stage;
  std::optional<Result<StagingPlan>> plan;
  std::optional<std::string> head;
  process::MadeInput planned = [&]() -> rt::Task<std::string> {
    auto extra = co_await ready();
    if (!extra) {
      stopped = true;
      co_return std::string("stop\n");
    }
    stage = snapshot_stage(folder, *extra, index, nested);
    stage->unread_errors = &unread_errors;
    auto planning = plan_staging(*stage);
    auto heading = head_commit(folder, *extra, nested);
    auto plan_and_head = rt::all(std::move(planning), std::move(heading));
    auto [planned_staging, planned_head] = co_await std::move(plan_and_head);
    plan = std::move(planned_staging);
    head = std::move(planned_head);
    if (listed && *plan) *listed = std::move((*plan)->index_listing);
    if (!*plan || !(*plan)->one_add()) co_return std::string("stop\n");
    co_return options_line(record_options(*stage)) + head.value_or("") + "\n" + std::move((*plan)->specs);
  };
  std::vector<std::pair<std::string, std::string>> ref_env = {{"PK_CHECKPOINT_REF", ref},
                                                              {"PK_CHECKPOINT_DROP", dropped}};
  // Its git's options come with its input: none on its command line.
  process::Command early = git_script_command(folder, {}, kReadOptionsAndParent + staging_line(true) + kRecordCheckpoint);
  checkpoint_settings(early, index, nested);
  for (const auto& [name, value] : ref_env) early.env(name, value);
  auto starting = process::command_output_made_input(std::move(early), git_query_limit, std::move(planned));
  auto recorded = co_await std::move(starting);
  using Answer = std::optional<Result<Checkpoint>>;
  if (stopped) co_return Answer{};
  if (plan && !*plan) co_return Answer(std::unexpected(plan->error()));
  if (plan && !(*plan)->one_add()) {
    std::vector<std::pair<std::string, std::string>> env = {{"PK_CHECKPOINT_REF", ref},
                                                            {"PK_CHECKPOINT_DROP", dropped},
                                                            {"PK_CHECKPOINT_PARENT", head.value_or("")}};
    auto recording = staged_record(std::move(*stage), std::move(**plan), kRecordCheckpoint, std::move(env));
    recorded = co_await std::move(recording);
  }
  auto commit = trimmed_or_error(recorded);
  if (!commit) co_return Answer(std::unexpected(commit.error()));
  if (commit->ends_with("\nunread")) {
    commit->resize(commit->size() - 7);
    unread_errors += recorded->err;
  }
  std::vector<UnreadFile> unread = unread_files(unread_errors);
  // Left out with no file named: not a checkpoint to stand for the tree.
  if (unread.empty() && !unread_errors.empty()) co_return Answer(fail(git_output_lines(*recorded)));
  co_return Answer(Checkpoint{std::move(*commit), std::move(head), std::move(unread)});
}

// The work tree of the checkout at `root` (or of its nested repository) as a checkpoint commit on
// the HEAD it rests on, kept by `ref`, with the refs `dropped` names (spaces between) deleted in
// the same step; the caller holds the repository's lock.
rt::Task<Result<Checkpoint>> commit_snapshot(std::string root, std::vector<std::string> extra, std::string index,
                                             stdfs::path private_dir, std::string ref, std::string dropped,
                                             std::optional<NestedCheckout> nested,
                                             std::optional<std::string>* listed = nullptr) {
  // The copy lives in the engine's own folder, which its git step may write where a run's walls
  // count (they hide nothing from it).
  auto copied = private_index_copy(private_dir, index);
  if (!copied) co_return std::unexpected(copied.error());
  StagedSnapshot staged{*copied};
  auto ready = [&]() -> rt::Task<std::optional<std::vector<std::string>>> { co_return extra; };
  auto step = checkpoint_step(std::move(root), staged.path, std::move(nested), std::move(ref), std::move(dropped), ready,
                              listed);
  auto made = co_await std::move(step);
  co_return std::move(*made);
}

// The top's checkpoint, with where it was made and the index's listing it was made from (the
// index as it stood under the lock: the nested repositories' checkpoints are found from it).
struct TopCheckpoint {
  Checkpoint made;
  std::string top;
  std::vector<std::string> extra;
  std::optional<std::string> index_listing;
};

// Where git places the checkpoint of `folder`, as `where` (git rev-parse with kWhereArgs) answered:
// the work tree's top, its common git folder (the lock's key) and its index.
const std::vector<std::string> kWhereArgs = {"rev-parse", "--show-toplevel", "--git-common-dir", "--git-path", "index"};
struct CheckpointPlace {
  stdfs::path top, common, index;
};
Result<CheckpointPlace> checkpoint_place(const std::string& folder, const Result<process::CommandOutput>& where) {
  if (!where) return std::unexpected(where.error());
  if (!where->success()) return fail(git_output_lines(*where));
  auto lines = first_lines(where->out, 3);
  if (lines.size() < 3) return fail("git rev-parse gave no work tree");
  std::error_code ec;
  CheckpointPlace place;
  place.top = stdfs::canonical(lines[0], ec);
  if (ec) return fail(ec.message());
  place.common = make_absolute(folder, lines[1]);
  if (auto c = stdfs::canonical(place.common, ec); !ec) place.common = c;
  place.index = make_absolute(folder, lines[2]);
  return place;
}

// Whether git's search for a repository from `folder` ends in the folder itself (it holds a
// `.git` entry): then its checkpoint's step may start as the checkpoint begins.
bool holds_git_entry(const std::string& folder) {
  std::error_code ec;
  return stdfs::symlink_status(stdfs::path(folder) / ".git", ec).type() != stdfs::file_type::not_found;
}

// The filter options of a checkpoint's git: given, or sent through its gate, or else looked up;
// taken once, when its time starts.
class CheckpointStart {
 public:
  CheckpointStart(std::optional<std::vector<std::string>> given, CheckpointGate gate, core::OneShotSender<bool> started)
      : given_(std::move(given)), gate_(std::move(gate)), started_(std::move(started)) {
    if (!gate_) started_.send(true);
  }

  bool gated() const { return gate_.has_value(); }

  // The options; a failure where the gate's sender went without them (no checkpoint).
  rt::Task<Result<std::vector<std::string>>> options(std::string folder) {
    if (!taken_) {
      if (gate_) {
        auto sent = co_await gate_->recv();
        started_.send(true);
        if (!sent) {
          taken_ = fail("the options of the checkpoint's git never came");
          co_return *taken_;
        }
        given_ = std::move(*sent);
      }
      if (given_) {
        taken_ = std::move(*given_);
      } else {
        auto filters = co_await check_git_folder(folder);
        taken_ = filters ? Result<std::vector<std::string>>(std::move(*filters))
                         : Result<std::vector<std::string>>(std::unexpected(filters.error()));
      }
    }
    co_return *taken_;
  }

 private:
  std::optional<std::vector<std::string>> given_;
  CheckpointGate gate_;
  core::OneShotSender<bool> started_;
  std::optional<Result<std::vector<std::string>>> taken_;
};

// The checkpoint's time, from `started` on.
rt::Task<void> checkpoint_limit(core::OneShotReceiver<bool> started) {
  co_await started.wait_ready();
  co_await rt::sleep_for(5s);
}

// The checkpoint of `folder` where the folder is its work tree's top, its step (its walls, where a
// run may write) started first: once the options came, git is asked where the repository is, its
// lock taken, the index copied, the staging planned and HEAD read while the step comes up, which
// reads them and the parent from its input. The lock is only taken where it is free at once, so
// the walls are never planned before a wait for another step of the repository's. Nothing when
// git names another top or the lock is held (the step is told to stop): the caller goes the usual
// way.
rt::Task<std::optional<Result<TopCheckpoint>>> checkpoint_from_its_top(std::string folder, CheckpointStart& start,
                                                                      std::string ref, std::string dropped,
                                                                      stdfs::path private_dir) {
  using Answer = std::optional<Result<TopCheckpoint>>;
  std::error_code ec;
  const stdfs::path here = stdfs::canonical(folder, ec);
  if (ec) co_return Answer{};
  auto name = private_index_name(private_dir);
  if (!name) co_return Answer(std::unexpected(name.error()));
  StagedSnapshot staged{*name};
  std::optional<std::string> failure;  // no options, git could not say, or the index could not be copied
  std::vector<std::string> extra;
  RepoLock held;
  auto ready = [&]() -> rt::Task<std::optional<std::vector<std::string>>> {
    using Options = std::optional<std::vector<std::string>>;
    auto taking = start.options(here.string());
    auto options = co_await std::move(taking);
    if (!options) {
      failure = options.error();
      co_return Options{};
    }
    extra = std::move(*options);
    auto asking = checkpoint_git(here.string(), extra, kWhereArgs);
    auto where = co_await std::move(asking);
    auto place = checkpoint_place(here.string(), where);
    if (!place) {
      failure = place.error();
      co_return Options{};
    }
    auto lock = repository_lock(place->common.string());
    if (place->top != here || !lock->try_lock()) co_return Options{};
    held = RepoLock(lock);
    if (auto copied = copy_index_to(staged.path, place->index.string()); !copied) {
      failure = copied.error();
      co_return Options{};
    }
    co_return Options(extra);
  };
  std::optional<std::string> listed;
  auto step = checkpoint_step(here.string(), staged.path, std::nullopt, std::move(ref), std::move(dropped), ready, &listed);
  auto made = co_await std::move(step);
  if (failure) co_return Answer(fail(*failure));
  if (!made) co_return Answer{};
  if (!*made) co_return Answer(std::unexpected(made->error()));
  co_return Answer(TopCheckpoint{std::move(**made), here.string(), std::move(extra), std::move(listed)});
}

rt::Task<Result<TopCheckpoint>> checkpoint_steps(std::string folder, CheckpointStart& start, std::string ref,
                                                 std::string dropped, stdfs::path private_dir) {
  // Where the options come later, the step starts first; else as soon as they are known.
  if (!start.gated()) {
    auto taking = start.options(folder);
    if (auto options = co_await std::move(taking); !options) co_return std::unexpected(options.error());
  }
  if (holds_git_entry(folder)) {
    auto early = checkpoint_from_its_top(folder, start, ref, dropped, private_dir);
    if (auto made = co_await std::move(early)) co_return std::move(*made);
  }
  auto taking = start.options(folder);
  auto options = co_await std::move(taking);
  if (!options) co_return std::unexpected(options.error());
  std::vector<std::string> extra = std::move(*options);
  auto asking = checkpoint_git(folder, extra, kWhereArgs);
  auto where = co_await std::move(asking);
  auto place = checkpoint_place(folder, where);
  if (!place) co_return std::unexpected(place.error());

  auto lock = repository_lock(place->common.string());
  co_await lock->lock();
  RepoLock held(lock);
  std::optional<std::string> listed;
  auto made = co_await commit_snapshot(place->top.string(), extra, place->index.string(), std::move(private_dir),
                                       std::move(ref), std::move(dropped), std::nullopt, &listed);
  if (!made) co_return std::unexpected(made.error());
  co_return TopCheckpoint{std::move(*made), place->top.string(), std::move(extra), std::move(listed)};
}

// The same checkpoint of each nested repository of the checkout at `top`, one after another,
// each under its own repository's lock; one that fails is left without. The nested repositories
// are found from `index_listing`, the top's index as its checkpoint listed it (else listed here).
rt::Task<void> nested_checkpoints(std::string top, std::vector<std::string> extra, std::string ref,
                                  std::string dropped, stdfs::path private_dir, std::optional<std::string> index_listing) {
  auto nested = co_await nested_checkouts(top, extra, std::move(index_listing));
  if (!nested) co_return;
  for (const auto& n : *nested) {
    auto pins = co_await nested_filter_config(top, n);
    if (!pins) continue;
    auto lock = repository_lock(n.git_dir);
    co_await lock->lock();
    RepoLock held(lock);
    const std::string index = (stdfs::path(n.git_dir) / "index").string();
    (void)co_await commit_snapshot(top, *pins, index, private_dir, ref, dropped, n);
  }
}

}  // namespace

rt::Task<Result<std::string>> snapshot_tree(std::string folder, std::vector<std::string> extra, std::string real_index,
                                            stdfs::path private_dir, std::optional<NestedCheckout> nested) {
  auto copied = private_index_copy(private_dir, real_index);
  if (!copied) co_return std::unexpected(copied.error());
  StagedSnapshot staged{*copied};
  StageRequest stage = snapshot_stage(folder, extra, staged.path, nested);
  auto planning = plan_staging(stage);
  auto plan = co_await std::move(planning);
  if (!plan) co_return std::unexpected(plan.error());
  std::vector<std::pair<std::string, std::string>> no_env;
  auto writing = staged_record(std::move(stage), std::move(*plan), "\"$@\" write-tree\n", std::move(no_env));
  auto written = co_await std::move(writing);
  co_return trimmed_or_error(written);
}

rt::Task<Result<Checkpoint>> create_task_checkpoint(std::string folder, std::optional<std::vector<std::string>> extra,
                                                    std::string agent_id, int64_t task_id, std::string label,
                                                    stdfs::path private_dir, std::vector<int64_t> dropped_tasks,
                                                    CheckpointGate gate) {
  const std::string ref = checkpoint_ref_name(agent_id, task_id, label);
  std::string dropped;
  for (int64_t dropped_task : dropped_tasks)
    for (const char* dropped_label : {"before", "after"})
      dropped += (dropped.empty() ? "" : " ") + checkpoint_ref_name(agent_id, dropped_task, dropped_label);
  auto [started, starts] = core::one_shot<bool>();
  CheckpointStart start(std::move(extra), std::move(gate), std::move(started));
  auto steps = checkpoint_steps(std::move(folder), start, ref, dropped, private_dir);
  auto limit = checkpoint_limit(std::move(starts));
  auto limited = rt::race(std::move(steps), std::move(limit));
  auto raced = co_await std::move(limited);
  if (raced.index() == 1) co_return fail("The checkpoint took longer than 5 seconds");
  auto made = std::move(std::get<0>(raced));
  if (!made) co_return std::unexpected(made.error());
  auto nested = nested_checkpoints(made->top, made->extra, ref, std::move(dropped), std::move(private_dir),
                                   std::move(made->index_listing));
  auto nested_limited = rt::race(std::move(nested), rt::sleep_for(5s));
  (void)co_await std::move(nested_limited);
  co_return std::move(made->made);
}

}  // namespace pellakin::coding_git
