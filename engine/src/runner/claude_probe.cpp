#include "engine/src/runner/claude_probe.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/provider_admin/claude_auth_status.hpp"
#include "engine/src/provider_admin/claude_cli.hpp"
#include "engine/src/rt/child_env.hpp"

namespace pellakin::runner {
namespace {

std::optional<std::string> first_line(const std::string& bytes) {
  std::string text = text::lossy_utf8(bytes);
  std::string line = text.substr(0, text.find('\n'));
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace

std::optional<std::string> claude_version_line(core::Core& core, const std::string& program,
                                               std::chrono::milliseconds limit) {
  process::Command command(program);
  command.arg("--version");
  command.env_remove("MallocLargeCache");
  rt::strip_service_env(command);
  command.env("PATH", core.child_path.snapshot());
  command.std_in(process::Stdio::null).die_with_parent();
  process::RunOptions options;
  options.timeout = limit;
  options.max_output = 64 * 1024;
  auto out = process::run(std::move(command), options);
  if (!out || out->timed_out) return std::nullopt;
  if (auto line = first_line(out->out)) return line;
  return first_line(out->err);
}

ClaudeState probe_claude(core::Core& core) {
  auto program = provider_admin::find_claude_program(core);
  if (!program) return claude_state(false, false, std::nullopt);
  auto version = claude_version_line(core, *program, std::chrono::seconds(3));
  bool signed_in = provider_admin::read_claude_auth_status(core).logged_in;
  return claude_state(true, signed_in, version);
}

void ProbeAbort::abort() {
  aborted = true;
  if (pause) pause->cancel();
}

rt::Task<void> claude_cli_probe(core::CorePtr core, std::shared_ptr<RunnerHost> host, std::shared_ptr<ProbeAbort> abort) {
  abort->pause = std::make_shared<rt::asio::steady_timer>(co_await rt::asio::this_coro::executor);
  while (!abort->aborted) {
    auto probed = co_await rt::run_blocking([&] { return probe_claude(*core); });
    if (abort->aborted) break;
    host->set_claude(probed ? *probed : claude_state(false, false, std::nullopt));
    abort->pause->expires_after(std::chrono::seconds(60));
    boost::system::error_code ec;
    co_await abort->pause->async_wait(rt::asio::redirect_error(rt::asio::use_awaitable, ec));
  }
}

}  // namespace pellakin::runner
