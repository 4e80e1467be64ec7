#include "engine/src/goals/goal_judge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/core/random.hpp"
#include "base/process/async.hpp"
#include "base/process/lookup.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::goals {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kJudgeDefaultModel = "claude-haiku-5-5";

rt::Task<void> judge_write_prompt(asio::posix::stream_descriptor& input, const std::string& prompt) {
  boost::system::error_code ec;
  co_await asio::async_write(input, asio::buffer(prompt), asio::redirect_error(asio::use_awaitable, ec));
  input.close(ec);  // a reviewer that stopped reading still gets its end of input
}

rt::Task<void> judge_read_output(asio::posix::stream_descriptor& output, std::string& into) {
  char chunk[16384];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await output.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    into.append(chunk, n);
    if (ec) co_return;
  }
}

int64_t judge_token_count(const Json& usage, std::string_view key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

}  // namespace

Result<JudgeAnswer> read_judge_output(std::string_view output) {
  auto parsed = json::parse(text::trim(text::lossy_utf8(output)));
  if (!parsed) return fail("verifier unreadable");
  JudgeAnswer answer;
  if (parsed->is_object()) {
    if (auto c = parsed->find("total_cost_usd"); c != parsed->end() && c->is_number()) answer.cost_usd = c->get<double>();
    if (auto u = parsed->find("usage"); u != parsed->end() && u->is_object()) {
      answer.tokens = judge_token_count(*u, "input_tokens") + judge_token_count(*u, "output_tokens");
    }
    if (auto r = parsed->find("result"); r != parsed->end() && r->is_string()) answer.text = r->get<std::string>();
  }
  return answer;
}

rt::Task<Result<JudgeAnswer>> run_claude_judge(std::chrono::milliseconds limit, core::Core& core, std::string prompt) {
  auto settings = core::load_settings(core);
  if (!settings) co_return fail(settings.error());
  const std::string path = core.child_path.snapshot();
  auto program = core::found_user_program(core.claude_program, path);
  if (!program) co_return fail(program.error());
  std::string model(text::trim(settings->goal_verifier_model));
  if (model.empty()) model = kJudgeDefaultModel;

  process::Command command(*program);
  // No tool at all: the ledger and results it reads may be a sandboxed run's words, and the user's
  // own MCP servers and settings would give this call, outside every wall, the user's tools.
  command.args({"-p", "--output-format", "json", "--no-session-persistence", "--permission-mode", "plan", "--tools",
                "", "--model", model, "--setting-sources", "", "--strict-mcp-config"});
  command.cwd(core.data_dir.string());
  rt::scrub_child_env(command);
  command.env("PATH", path);
  if (settings->telemetry_off) rt::set_no_telemetry_env(command);
  command.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  command.new_process_group(true).die_with_parent();
  auto spawned = command.spawn();
  if (!spawned) co_return fail(spawned.error());
  process::Child child = std::move(*spawned);
  // Listed among the engine's children until the call ends; the guard kills the group.
  auto guard = run::register_child_process(core, fmt::format("goal-verify:{}", uuid_v4()), child.pid());
  if (!child.stdin_pipe()) co_return fail("No stdin");
  if (!child.stdout_pipe()) co_return fail("No stdout");

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor input(executor, child.stdin_pipe().release());
  asio::posix::stream_descriptor output(executor, child.stdout_pipe().release());
  const std::string redacted = rt::redact_secrets(prompt);
  std::string out;
  asio::steady_timer deadline(executor, limit);
  bool timed_out = false;
  {
    auto io = rt::all(judge_write_prompt(input, redacted), judge_read_output(output, out));
    auto raced = rt::race(std::move(io), deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    auto which = co_await std::move(raced);
    timed_out = which.index() == 1;
  }
  guard.end();
  child.kill();
  {
    auto reaped = process::async_wait(child);
    (void)co_await std::move(reaped);
  }
  if (timed_out) co_return fail("The goal verifier timed out");
  co_return read_judge_output(out);
}

std::optional<Json> first_json_object(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t open = text.find('{', start);
    if (open == std::string_view::npos) return std::nullopt;
    int depth = 0;
    bool in_string = false, escaped = false;
    std::optional<std::size_t> close;
    for (std::size_t i = open; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') in_string = true;
      else if (c == '{') ++depth;
      else if (c == '}' && --depth == 0) {
        close = i;
        break;
      }
    }
    if (close) {
      auto parsed = json::parse(text.substr(open, *close - open + 1));
      if (parsed && parsed->is_object()) return std::move(*parsed);
    }
    start = open + 1;
  }
  return std::nullopt;
}

}  // namespace pellakin::goals
