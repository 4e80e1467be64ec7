#include "engine/src/coding_git/hook_runner.hpp"

#include <fmt/format.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>

#include "base/async/race.hpp"
#include "base/core/random.hpp"
#include "base/process/async.hpp"
#include "base/text/replace_all.hpp"
#include "base/text/shell_word.hpp"
#include "base/text/split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/rt/sleep.hpp"
#include "engine/src/run/child_record.hpp"

namespace pellakin::coding_git {

namespace asio = boost::asio;
using asio::use_awaitable;

namespace {

// An answer past this is no runner's: the runner is stopped.
constexpr std::size_t max_answer = 256u * 1024 * 1024;
// How long the runner may take to end once its input is closed.
constexpr std::chrono::seconds end_limit{10};

// Reads one line per hook and runs it with no program of its own besides the hook: a hook's
// output goes to the runner's own streams, each closed by a line with the hook's mark (a random
// word of the engine's, which the hook never sees) and, on standard output, its exit code.
// In the walls the runner is the second process of a pid namespace of its own (the first is the
// sandbox's), so every other process there is what a hook left: those are stopped before its
// answer, as the hook's own walls would have ended with it. Left running, one could take the
// next hook's line from the runner's input (its /proc links) and answer it with that hook's
// mark. A stand-in shell elsewhere stops nothing. Each is named first (frozen, so none starts
// another meanwhile; the sandbox program's own helpers, in its first process's session, are not
// the hook's), and the names go after NULs on the answer's mark line, printed only once they have
// ended, so nothing of the hook's can write into that line: the user is told. Builtins only, so a
// hook that leaves nothing costs no process.
constexpr std::string_view runner_script =
    "nl='\n'\n"
    "leftovers() {\n"
    "  left=; [ \"$$\" = 2 ] || return 0\n"
    "  kill -STOP -1 2>/dev/null\n"
    "  st=; read -r st 2>/dev/null </proc/1/stat; set -- ${st##*) }; own=$4\n"
    "  for p in /proc/[0-9]*; do\n"
    "    p=${p#/proc/}; case $p in 1|2) continue;; esac\n"
    "    read -r st 2>/dev/null <\"/proc/$p/stat\" || continue\n"
    "    set -- ${st##*) }; case $1 in Z|X) continue;; esac; [ \"$4\" != \"$own\" ] || continue\n"
    "    n=; read -r n 2>/dev/null <\"/proc/$p/comm\"; left=\"$left-$n$nl\"\n"
    "  done\n"
    "  kill -9 -1 2>/dev/null\n"
    "}\n"
    "answer() {\n"
    "  printf '\\n%s %s' \"$1\" \"$2\"\n"
    "  while [ -n \"$left\" ]; do n=${left%%\"$nl\"*}; left=${left#*\"$nl\"}; printf '\\000%s' \"${n#-}\"; done\n"
    "  printf '\\n'; printf '\\n%s\\n' \"$1\" >&2\n"
    "}\n"
    "while IFS= read -r step; do eval \"$step\"; done\n";

// `text` as one word of one line of the runner's: a line feed is the runner's "$nl".
std::string line_word(std::string_view text) {
  std::string quoted = text::shell_quote(text);
  text::replace_all(quoted, "\n", "'\"$nl\"'");
  return quoted;
}

bool variable_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The runner's line for one hook: the hook in a subshell of its own (its variables there only),
// through the domain step when there is one,
// its input through a pipe as git gives it (none: the null device, as git gives a commit's
// hooks), then what it left stopped and its mark on both streams.
Result<std::string> runner_line(const HookCall& call, std::string_view mark, const std::optional<std::string>& step) {
  auto no_nul = [](std::string_view text) { return text.find('\0') == std::string_view::npos; };
  if (!no_nul(call.input) || !no_nul(call.top) || !no_nul(call.hook)) return fail("a hook's text holds a NUL byte");
  std::string line = call.input.empty() ? "" : "printf %s " + line_word(call.input) + " | ";
  line += "(cd " + line_word(call.top);
  for (const auto& [name, value] : call.env) {
    if (!variable_name(name) || !no_nul(value)) return failf("{} is no variable a hook can be given", name);
    line += " && export " + line_word(name + "=" + value);
  }
  line += " && exec ";
  if (step) line += line_word(*step) + " --nested ";
  line += line_word(call.hook);
  for (const auto& arg : call.args) {
    if (!no_nul(arg)) return fail("a hook's argument holds a NUL byte");
    line += " " + line_word(arg);
  }
  line += call.input.empty() ? ") </dev/null" : ")";
  line += fmt::format("; s=$?; leftovers; answer {} \"$s\"\n", mark);
  return line;
}

std::optional<std::size_t> whole_number(std::string_view text) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Reads `pipe` into `buffer` until it holds `marker` at or after `from`: where it starts;
// nothing when the pipe ended first or the buffer outgrew any answer.
asio::awaitable<std::optional<std::size_t>> read_until(asio::posix::stream_descriptor& pipe, std::string& buffer,
                                                       std::string marker, std::size_t from) {
  char chunk[65536];
  for (;;) {
    if (auto found = buffer.find(marker, from); found != std::string::npos) co_return found;
    if (buffer.size() > max_answer) co_return std::nullopt;
    if (buffer.size() >= marker.size()) from = std::max(from, buffer.size() - marker.size() + 1);
    boost::system::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
    buffer.append(chunk, n);
    if (ec && n == 0) co_return std::nullopt;
  }
}

}  // namespace

struct HookRunner::State {
  process::Child child;
  // Its group, for the next start to end where the engine is killed while a hook runs.
  run::RecordedChildGroup recorded;
  std::optional<core::GitWalls::HomeLayer> home_layer;
  std::optional<std::string> domain_step;
  asio::posix::stream_descriptor in, out, err;
  // What each stream said past the answer read so far.
  std::string out_buffer, err_buffer;

  State(asio::any_io_executor executor, process::Child started, std::optional<core::GitWalls::HomeLayer> layer,
        std::optional<std::string> step)
      : child(std::move(started)), recorded(child.pid()), home_layer(std::move(layer)), domain_step(std::move(step)), in(executor, child.stdin_pipe().release()),
        out(executor, child.stdout_pipe().release()), err(executor, child.stderr_pipe().release()) {}

  // The runner's group stopped (all a hook left running in it; in the walls their namespace
  // goes with it) and the runner reaped.
  void stop() {
    if (!child.running()) return;
    if (child.pgid() >= 2) process::kill_process_group(child.pgid());
    (void)child.wait();
  }

  // Standard output up to the hook's mark, its exit code and the names of what it left running
  // (each after a NUL; a name holds no line feed, as the runner reads one line of it).
  struct Output {
    std::string out;
    int32_t code = 0;
    std::vector<std::string> left_running;
  };
  asio::awaitable<std::optional<Output>> output_until(std::string mark) {
    const std::string marker = "\n" + mark + " ";
    auto at = co_await read_until(out, out_buffer, marker, 0);
    if (!at) co_return std::nullopt;
    auto end = co_await read_until(out, out_buffer, "\n", *at + marker.size());
    if (!end) co_return std::nullopt;
    auto fields = text::split(std::string_view(out_buffer).substr(*at + marker.size(), *end - *at - marker.size()), '\0');
    auto code = fields.empty() ? std::nullopt : whole_number(fields.front());
    if (!code) co_return std::nullopt;
    Output said{out_buffer.substr(0, *at), static_cast<int32_t>(*code), {}};
    for (std::size_t i = 1; i < fields.size(); ++i) said.left_running.emplace_back(fields[i]);
    out_buffer.erase(0, *end + 1);
    co_return said;
  }

  // Standard error up to the hook's mark.
  asio::awaitable<std::optional<std::string>> errors_until(std::string mark) {
    const std::string marker = "\n" + mark + "\n";
    auto at = co_await read_until(err, err_buffer, marker, 0);
    if (!at) co_return std::nullopt;
    std::string said = err_buffer.substr(0, *at);
    err_buffer.erase(0, *at + marker.size());
    co_return said;
  }

  // The answer of the hook just handed over; nothing when the runner ended first.
  asio::awaitable<std::optional<HookAnswer>> answer(std::string mark) {
    auto [output, errors] = co_await async::all(output_until(mark), errors_until(mark));
    if (!output || !errors) co_return std::nullopt;
    co_return HookAnswer{process::CommandOutput{text::lossy_utf8(output->out), text::lossy_utf8(*errors), output->code},
                         std::move(output->left_running)};
  }

  // The runner's own words and end, once it ended on its own (the walls refused to start, a
  // hook's doing): what it said on standard error since the last answer.
  asio::awaitable<HookAnswer> last_words() {
    auto rest = [&]() -> asio::awaitable<void> { (void)co_await read_until(err, err_buffer, std::string(1, '\0'), 0); };
    (void)co_await async::race(rest(), rt::sleep_for(std::chrono::seconds(2)));
    (void)co_await async::race(process::async_exit_ready(child), rt::sleep_for(std::chrono::seconds(2)));
    if (child.pgid() >= 2) process::kill_process_group(child.pgid());
    auto status = child.wait();
    process::CommandOutput said{text::lossy_utf8(out_buffer), text::lossy_utf8(err_buffer), std::nullopt};
    if (status && status->signal == 0) said.code = status->code;
    co_return HookAnswer{std::move(said), {}};
  }
};

HookRunner::HookRunner() = default;

HookRunner::~HookRunner() {
  if (state_) state_->stop();
}

bool HookRunner::started() const { return state_ != nullptr; }

const std::optional<core::GitWalls::HomeLayer>& HookRunner::home_layer() const {
  static const std::optional<core::GitWalls::HomeLayer> none;
  return state_ ? state_->home_layer : none;
}

rt::Task<Status> HookRunner::start(core::GitWalls walls, std::string top, std::optional<std::string> domain_step) {
  process::Command command = std::move(walls.command);
  // In the walls nothing of the user's reaches it, and nothing of the engine's git.
  give_place_environment(command, core::git_places::hook, top, true);
  command.args({"-c", std::string(runner_script)});
  command.cwd(top)
      .std_in(process::Stdio::pipe)
      .std_out(process::Stdio::pipe)
      .std_err(process::Stdio::pipe)
      .new_process_group(true);
  auto spawned = command.spawn();
  if (!spawned) co_return std::unexpected(spawned.error());
  state_ = std::make_unique<State>(co_await asio::this_coro::executor, std::move(*spawned), std::move(walls.home_layer),
                                    std::move(domain_step));
  co_return Status{};
}

rt::Task<Result<HookAnswer>> HookRunner::run(HookCall call, std::chrono::milliseconds limit) {
  if (!state_) co_return fail("no hook runner was started");
  const std::string mark = "pellakin-hook-" + random_hex(16);
  auto line = runner_line(call, mark, state_->domain_step);
  if (!line) co_return std::unexpected(line.error());
  State& s = *state_;
  boost::system::error_code ec;
  co_await asio::async_write(s.in, asio::buffer(*line), asio::redirect_error(use_awaitable, ec));
  std::optional<HookAnswer> said;
  if (!ec) {
    auto raced = co_await async::race(s.answer(mark), rt::sleep_for(limit));
    if (raced.index() == 1) {
      std::unique_ptr<State> gone = std::move(state_);
      gone->stop();
      co_return fail(std::string(process::timed_out_text));
    }
    said = std::move(std::get<0>(raced));
  }
  if (said) co_return std::move(*said);
  // The runner ended on the way (or answered what no runner says): its own words are the hook's.
  std::unique_ptr<State> gone = std::move(state_);
  co_return co_await gone->last_words();
}

rt::Task<void> HookRunner::end() {
  if (!state_) co_return;
  std::unique_ptr<State> gone = std::move(state_);
  boost::system::error_code ec;
  gone->in.close(ec);
  (void)co_await async::race(process::async_exit_ready(gone->child), rt::sleep_for(end_limit));
  gone->stop();
}

}  // namespace pellakin::coding_git
