#include "engine/src/turn/claude/claude_json_call.hpp"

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
#include "base/json/json.hpp"
#include "base/process/async.hpp"
#include "base/process/lookup.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/guard_pipe.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/turn/stream/line_record.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::turn {
namespace asio = boost::asio;

namespace {

rt::Task<void> cli_write_prompt(asio::posix::stream_descriptor& input, const std::string& prompt) {
  boost::system::error_code ec;
  co_await asio::async_write(input, asio::buffer(prompt), asio::redirect_error(asio::use_awaitable, ec));
  input.close(ec);
}

rt::Task<void> cli_read_output(asio::posix::stream_descriptor& output, std::string& into, std::size_t cap) {
  char chunk[16384];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await output.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    into.append(chunk, std::min(n, cap > into.size() ? cap - into.size() : 0));
    if (ec || into.size() >= cap) co_return;
  }
}

}  // namespace

rt::Task<Result<std::string>> run_cli_with_timeout(core::CorePtr core, CliCall call) {
  auto settings = core::load_settings(*core);
  if (!settings) co_return fail(settings.error());
  const std::string path = core->child_path.snapshot();
  const std::string& program = call.program.empty() ? core->claude_program : call.program;
  auto found = core::found_user_program(program, path);
  if (!found) co_return fail(found.error());
  process::Command command(*found);
  command.args(call.args);
  rt::scrub_child_env(command);
  command.cwd(core->data_dir.string());
  command.env("PATH", path);
  command.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  command.new_process_group(true).die_with_parent();
  if (settings->telemetry_off) rt::set_no_telemetry_env(command);
  auto spawned = command.spawn();
  if (!spawned) co_return fail(spawned.error());
  process::Child child = std::move(*spawned);
  auto guard = run::register_child_process(*core, fmt::format("{}:{}", call.label, uuid_v4()), child.pid());
  rt::guard_announce(child.pid());
  if (!child.stdin_pipe()) co_return fail("No stdin");
  if (!child.stdout_pipe()) co_return fail("No stdout");

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor input(executor, child.stdin_pipe().release());
  asio::posix::stream_descriptor output(executor, child.stdout_pipe().release());
  std::string out;
  asio::steady_timer deadline(executor, call.time_limit);
  bool timed_out = false;
  {
    auto io = rt::all(cli_write_prompt(input, call.prompt), cli_read_output(output, out, call.output_cap));
    auto raced = rt::race(std::move(io), deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    auto which = co_await std::move(raced);
    timed_out = which.index() == 1;
  }
  if (child.pid() >= 2) (void)process::kill_process_group(child.pid());
  child.kill();
  {
    auto reaped = process::async_wait(child);
    (void)co_await std::move(reaped);
  }
  // Reaped: its group id may belong to someone else now, so the guard only leaves the table.
  guard.disarm();
  guard.end();
  if (timed_out) co_return fail(fmt::format("the {} call timed out", call.label));
  co_return text::lossy_utf8(out);
}

Result<CliAnswer> read_cli_answer(std::string_view output) {
  std::string_view trimmed = text::trim(output);
  auto parsed = json::parse(trimmed);
  if (!parsed) return fail("the summary model gave no answer");
  std::string answer;
  if (parsed->is_object()) {
    if (auto r = parsed->find("result"); r != parsed->end() && r->is_string()) answer = r->get<std::string>();
    if (auto e = parsed->find("is_error"); e != parsed->end() && e->is_boolean() && e->get<bool>()) {
      std::string line = rt::redact_secrets(first_nonempty_line(answer));
      if (line.empty()) return fail("the summary call failed");
      return fail(std::move(line));
    }
  }
  CliAnswer out;
  if (auto usage = parse_cli_line(false, trimmed).usage) {
    out.input_tokens = usage->input_tokens;
    out.cache_read_tokens = usage->cache_read_tokens;
    out.cache_write_5m_tokens = std::max<int64_t>(usage->cache_write_tokens - usage->cache_write_1h_tokens, 0);
    out.cache_write_1h_tokens = usage->cache_write_1h_tokens;
    out.output_tokens = usage->output_tokens;
  }
  out.text = std::move(answer);
  return out;
}

rt::Task<Result<CliAnswer>> claude_json_call(core::CorePtr core, CliCall call) {
  Result<std::string> output;
  {
    auto running = run_cli_with_timeout(std::move(core), std::move(call));
    output = co_await std::move(running);
  }
  if (!output) co_return fail(output.error());
  co_return read_cli_answer(*output);
}

}  // namespace pellakin::turn
