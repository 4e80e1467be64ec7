#include "engine/src/coding_git/commit_step.hpp"

#include <fmt/format.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "base/async/race.hpp"
#include "base/process/async.hpp"
#include "base/text/shell_word.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/rt/sleep.hpp"

namespace pellakin::coding_git {

namespace asio = boost::asio;
using asio::use_awaitable;

namespace {

// The step's text within one argument of the shell's.
constexpr std::size_t max_script_bytes = 64 * 1024;

// The Commit's own line: git, amid a cherry-pick it stopped in, would take the author from the
// picked commit, and a run can write CHERRY_PICK_HEAD naming a commit of any author it likes
// while the app tells no cherry-pick: the user's Commit is the user's.
constexpr std::string_view kOwnAuthor =
    "ra=; [ -e \"$(\"$@\" rev-parse --git-path CHERRY_PICK_HEAD </dev/null)\" ] && ra=--reset-author\n";

// Its words, each a line on its input: "stage" (one `git add`, its answer "staged <exit code>" on
// standard output, what git said on standard error when it failed) or "skip"; then "commit", the
// message following. Any other word, or the input's end, ends it with nothing more done.
std::string commit_step_script(bool amend, const std::vector<std::string>& pathspecs) {
  std::string specs;
  for (const auto& spec : pathspecs) specs += " " + text::shell_quote(spec);
  const std::string staged = pathspecs.empty() ? " ':(top)'" : specs;
  return fmt::format(
      "IFS= read -r word || exit\n"
      "if [ \"$word\" = stage ]; then\n"
      "  said=$(\"$@\" add -A --{} </dev/null 2>&1 >/dev/null); s=$?\n"
      "  printf 'staged %s\\n' \"$s\"\n"
      "  [ \"$s\" = 0 ] || {{ printf '%s\\n' \"$said\" >&2; exit \"$s\"; }}\n"
      "elif [ \"$word\" != skip ]; then exit 0; fi\n"
      "IFS= read -r word || exit\n"
      "[ \"$word\" = commit ] || exit 0\n"
      "{}exec \"$@\" -c diff.ignoreSubmodules=all commit $ra{} -F -{}\n",
      staged, kOwnAuthor, amend ? " --amend" : "", pathspecs.empty() ? "" : " --only --" + specs);
}

// The words that tell the one-step Commit what the press's status found of a cherry-pick, so it
// need not ask git again: none (its author as git takes it), or one (the author taken afresh).
constexpr std::string_view kAuthorKept = "commit-no-cherry-pick";
constexpr std::string_view kAuthorReset = "commit-amid-cherry-pick";

// The one-step Commit started ahead of its use: at the word "commit" (or one of the two above; the
// message following) it stages every change (or the chosen ones, their pathspecs in the file $PELLAKIN_COMMIT_PATHS,
// written by then), stops at a gitlink the index then holds (stopped_at_gitlink: the engine checks
// its nested repository before anything is committed) and commits with the message. Any other
// word, or the input's end, ends it with nothing done.
std::string whole_commit_script(bool amend, bool chosen) {
  constexpr std::string_view from_file = "--pathspec-from-file=\"$PELLAKIN_COMMIT_PATHS\" --pathspec-file-nul";
  return fmt::format(
      "IFS= read -r word || exit\n"
      "case \"$word\" in\n"
      "  commit) {}"
      "  ;; {}) ra= ;; {}) ra=--reset-author ;;\n"
      "  *) exit 0 ;;\n"
      "esac\n"
      "\"$@\" add -A {} </dev/null >&2 || exit\n"
      "listing=$(\"$@\" ls-files -s </dev/null) || exit\n"
      "case \"$listing\" in 160000\\ *|*'\n160000 '*) exit {};; esac\n"
      "exec \"$@\" -c diff.ignoreSubmodules=all commit $ra{} -F -{}{}\n",
      kOwnAuthor, kAuthorKept, kAuthorReset, chosen ? from_file : "-- ':(top)'", CommitStep::stopped_at_gitlink,
      amend ? " --amend" : "",
      chosen ? " --only " : "", chosen ? from_file : "");
}

asio::awaitable<void> read_all(asio::posix::stream_descriptor& pipe, std::string& into) {
  char chunk[16384];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
    into.append(chunk, n);
    if (ec) co_return;
  }
}

}  // namespace

std::string commit_script(const std::vector<std::string>& options) {
  std::string script = std::string(kOwnAuthor) + "exec \"$@\" commit $ra";
  for (const auto& option : options) script += " " + text::shell_word(option);
  return script + "\n";
}

struct CommitStep::State {
  process::Child child;
  asio::posix::stream_descriptor in, err;
  process::AsyncLineReader out;
  std::string said;  // standard output past the staging's answer

  State(asio::any_io_executor executor, process::Child started)
      : child(std::move(started)), in(executor, child.stdin_pipe().release()),
        err(executor, child.stderr_pipe().release()), out(executor, std::move(child.stdout_pipe())) {}

  void stop() {
    if (!child.running()) return;
    if (child.pgid() >= 2) process::kill_process_group(child.pgid());
    (void)child.wait();
  }

  // Writes `text` to the step's input (closing it after, when `last`); false when the step no
  // longer reads.
  asio::awaitable<bool> say(std::string text, bool last) {
    boost::system::error_code ec;
    co_await asio::async_write(in, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
    if (last) in.close(ec);
    co_return !ec;
  }

  // The rest of both streams and the exit code, within `limit`; past it the step is stopped.
  asio::awaitable<Result<process::CommandOutput>> rest(std::chrono::milliseconds limit) {
    std::string errors;
    auto lines = [&]() -> asio::awaitable<void> {
      while (auto line = co_await out.next_line()) said += *line + "\n";
    };
    auto finished = co_await async::race(
        async::all(lines(), read_all(err, errors), process::async_exit_ready(child)), rt::sleep_for(limit));
    if (finished.index() == 1) {
      stop();
      co_return fail(std::string(process::timed_out_text));
    }
    auto status = child.wait();
    if (!status) co_return std::unexpected(status.error());
    process::CommandOutput output{text::lossy_utf8(said), text::lossy_utf8(errors), std::nullopt};
    if (status->signal == 0) output.code = status->code;
    co_return output;
  }
};

CommitStep::CommitStep(std::unique_ptr<State> state) : state_(std::move(state)) {}

CommitStep::~CommitStep() {
  if (state_) state_->stop();
}

namespace {

Result<std::unique_ptr<CommitStep::State>> spawn_step(process::Command command, asio::any_io_executor executor) {
  command.std_in(process::Stdio::pipe)
      .std_out(process::Stdio::pipe)
      .std_err(process::Stdio::pipe)
      .new_process_group(true);
  auto spawned = command.spawn();
  if (!spawned) return std::unexpected(spawned.error());
  return std::make_unique<CommitStep::State>(std::move(executor), std::move(*spawned));
}

}  // namespace

rt::Task<Result<std::unique_ptr<CommitStep>>> CommitStep::start(std::string top, std::vector<std::string> leading,
                                                               bool amend, std::vector<std::string> pathspecs) {
  std::string script = commit_step_script(amend, pathspecs);
  if (script.size() > max_script_bytes) co_return std::unique_ptr<CommitStep>();
  auto state = spawn_step(git_signing_script_command(top, leading, script), co_await asio::this_coro::executor);
  if (!state) co_return std::unexpected(state.error());
  co_return std::unique_ptr<CommitStep>(new CommitStep(std::move(*state)));
}

rt::Task<Result<std::unique_ptr<CommitStep>>> CommitStep::start_whole(std::string top, std::vector<std::string> leading,
                                                                     bool amend,
                                                                     std::optional<std::string> chosen_paths) {
  process::Command command = git_signing_script_command(top, leading, whole_commit_script(amend, chosen_paths.has_value()));
  if (chosen_paths) command.env("PELLAKIN_COMMIT_PATHS", *chosen_paths);
  auto state = spawn_step(std::move(command), co_await asio::this_coro::executor);
  if (!state) co_return std::unexpected(state.error());
  co_return std::unique_ptr<CommitStep>(new CommitStep(std::move(*state)));
}

rt::Task<Status> CommitStep::stage(bool add, std::chrono::milliseconds limit) {
  State& s = *state_;
  if (!add) {
    (void)co_await s.say("skip\n", false);
    co_return Status{};
  }
  std::optional<int> code;
  if (co_await s.say("stage\n", false)) {
    auto answered = [&]() -> asio::awaitable<void> {
      while (auto line = co_await s.out.next_line()) {
        if (line->starts_with("staged ")) {
          code = static_cast<int>(git_integer(line->substr(7)).value_or(-1));
          co_return;
        }
        s.said += *line + "\n";
      }
    };
    auto raced = co_await async::race(answered(), rt::sleep_for(limit));
    if (raced.index() == 1) {
      s.stop();
      co_return fail(std::string(process::timed_out_text));
    }
  }
  if (code == 0) co_return Status{};
  // The add refused (its words follow on standard error), or the step ended before it.
  auto ended = co_await s.rest(limit);
  if (!ended) co_return std::unexpected(ended.error());
  std::string why = git_output_lines(*ended);
  co_return fail(why.empty() ? std::string("The changes could not be staged") : why);
}

rt::Task<Result<process::CommandOutput>> CommitStep::commit(std::string message, std::chrono::milliseconds limit,
                                                           std::optional<bool> picking) {
  State& s = *state_;
  std::string word = !picking ? "commit" : std::string(*picking ? kAuthorReset : kAuthorKept);
  (void)co_await s.say(word + "\n" + message, true);
  co_return co_await s.rest(limit);
}

}  // namespace pellakin::coding_git
