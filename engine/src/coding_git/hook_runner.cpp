#include "engine/src/coding_git/hook_runner.hpp"

#include <fmt/format.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <charconv>

#include "base/async/race.hpp"
#include "base/process/async.hpp"
#include "base/text/replace_all.hpp"
#include "base/text/shell_word.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_runner.hpp"

namespace pellakin::coding_git {

namespace asio = boost::asio;
using asio::use_awaitable;

namespace {

// An answer past this is no runner's: the runner is stopped.
constexpr std::size_t max_answer = 256u * 1024 * 1024;
// How long the runner may take to end once its input is closed.
constexpr std::chrono::seconds end_limit{10};

// Reads one line per hook and runs it; the hook's streams are files of the runner's own folder
// (in the walls' own /tmp), never the runner's pipes, so a hook's background process cannot
// mix into an answer. Each answer: "<exit code> <output bytes> <error bytes>", then both outputs
// as they were when the hook ended.
constexpr std::string_view runner_script = R"(d=$(mktemp -d) || exit 71
trap 'rm -rf "$d"' EXIT
nl='
'
while IFS= read -r step; do
  mkdir -p "$d" && rm -f "$d/i" "$d/o" "$d/e" "$d/O" "$d/E"
  eval "$step"
  c=$?
  cat "$d/o" >"$d/O" 2>/dev/null || : >"$d/O"
  cat "$d/e" >"$d/E" 2>/dev/null || : >"$d/E"
  printf '%s %s %s\n' "$c" $(wc -c <"$d/O") $(wc -c <"$d/E")
  cat "$d/O" "$d/E"
done
)";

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

// The runner's line for one hook: its input written to its file, then the hook in a subshell of
// its own (its variables there only), its streams the runner's files.
Result<std::string> runner_line(const HookCall& call) {
  auto no_nul = [](std::string_view text) { return text.find('\0') == std::string_view::npos; };
  std::string line = "printf %s " + line_word(call.input) + " >\"$d/i\" && (cd " + line_word(call.top);
  if (!no_nul(call.input) || !no_nul(call.top) || !no_nul(call.hook)) return fail("a hook's text holds a NUL byte");
  for (const auto& [name, value] : call.env) {
    if (!variable_name(name) || !no_nul(value)) return failf("{} is no variable a hook can be given", name);
    line += " && export " + line_word(name + "=" + value);
  }
  line += " && exec " + line_word(call.hook);
  for (const auto& arg : call.args) {
    if (!no_nul(arg)) return fail("a hook's argument holds a NUL byte");
    line += " " + line_word(arg);
  }
  line += ") <\"$d/i\" >\"$d/o\" 2>\"$d/e\"\n";
  return line;
}

std::optional<std::size_t> whole_number(std::string_view text) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
}

}  // namespace

struct HookRunner::State {
  process::Child child;
  std::optional<core::GitWalls::HomeLayer> home_layer;
  asio::posix::stream_descriptor in, out, err;
  std::string buffer;  // what the runner said past the last answer

  State(asio::any_io_executor executor, process::Child started, std::optional<core::GitWalls::HomeLayer> layer)
      : child(std::move(started)), home_layer(std::move(layer)), in(executor, child.stdin_pipe().release()),
        out(executor, child.stdout_pipe().release()), err(executor, child.stderr_pipe().release()) {}

  // The runner's group stopped (all a hook left running in it; in the walls their namespace
  // goes with it) and the runner reaped.
  void stop() {
    if (!child.running()) return;
    if (child.pgid() >= 2) process::kill_process_group(child.pgid());
    (void)child.wait();
  }

  // The answer of the hook just handed over; nothing when the runner ended first.
  asio::awaitable<std::optional<process::CommandOutput>> answer() {
    boost::system::error_code ec;
    const std::size_t line =
        co_await asio::async_read_until(out, asio::dynamic_buffer(buffer, max_answer), '\n', asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::nullopt;
    std::vector<std::string_view> words;
    for (std::string_view rest = std::string_view(buffer).substr(0, line - 1); !rest.empty();) {
      const auto space = rest.find(' ');
      words.push_back(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    auto code = words.size() == 3 ? whole_number(words[0]) : std::nullopt;
    auto out_bytes = words.size() == 3 ? whole_number(words[1]) : std::nullopt;
    auto err_bytes = words.size() == 3 ? whole_number(words[2]) : std::nullopt;
    if (!code || !out_bytes || !err_bytes || *out_bytes > max_answer || *err_bytes > max_answer - *out_bytes)
      co_return std::nullopt;
    buffer.erase(0, line);
    const std::size_t want = *out_bytes + *err_bytes;
    if (buffer.size() < want) {
      co_await asio::async_read(out, asio::dynamic_buffer(buffer), asio::transfer_exactly(want - buffer.size()),
                                asio::redirect_error(use_awaitable, ec));
      if (ec) co_return std::nullopt;
    }
    process::CommandOutput said{text::lossy_utf8(buffer.substr(0, *out_bytes)),
                                text::lossy_utf8(buffer.substr(*out_bytes, *err_bytes)),
                                static_cast<int32_t>(*code)};
    buffer.erase(0, want);
    co_return said;
  }

  // The runner's own words and end, once it ended on its own (the walls refused to start, a
  // hook's doing).
  asio::awaitable<process::CommandOutput> last_words() {
    std::string words;
    auto read_all = [&]() -> asio::awaitable<void> {
      char chunk[8192];
      for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await err.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
        words.append(chunk, n);
        if (ec || words.size() > 1024 * 1024) co_return;
      }
    };
    (void)co_await async::race(read_all(), sleep_for(std::chrono::seconds(2)));
    (void)co_await async::race(process::async_exit_ready(child), sleep_for(std::chrono::seconds(2)));
    if (child.pgid() >= 2) process::kill_process_group(child.pgid());
    auto status = child.wait();
    process::CommandOutput said{"", text::lossy_utf8(words), std::nullopt};
    if (status && status->signal == 0) said.code = status->code;
    co_return said;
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

rt::Task<Status> HookRunner::start(core::GitWalls walls, std::string top) {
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
  state_ = std::make_unique<State>(co_await asio::this_coro::executor, std::move(*spawned), std::move(walls.home_layer));
  co_return Status{};
}

rt::Task<Result<process::CommandOutput>> HookRunner::run(HookCall call, std::chrono::milliseconds limit) {
  if (!state_) co_return fail("no hook runner was started");
  auto line = runner_line(call);
  if (!line) co_return std::unexpected(line.error());
  State& s = *state_;
  boost::system::error_code ec;
  co_await asio::async_write(s.in, asio::buffer(*line), asio::redirect_error(use_awaitable, ec));
  std::optional<process::CommandOutput> said;
  if (!ec) {
    auto raced = co_await async::race(s.answer(), sleep_for(limit));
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
  (void)co_await async::race(process::async_exit_ready(gone->child), sleep_for(end_limit));
  gone->stop();
}

}  // namespace pellakin::coding_git
