// The modes that agent programs and the runner start once per tool call or run: the MCP bridge,
// the tool-event hook and the runner guard. Plain blocking code on the main thread: their
// start-up time is the agent's latency.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "engine/src/approvals/hook_guards.hpp"
#include "engine/src/entry/mcp_command_line.hpp"
#include "engine/src/entry/modes.hpp"
#include "engine/src/ipc/bridge_client.hpp"
#include "engine/src/ipc/heavy_build_client.hpp"
#include "engine/src/ipc/page_reader.hpp"
#include "engine/src/serve/runner_guard.hpp"

namespace pellakin::entry {
namespace {

// All of `fd` when it holds at most `limit` bytes; nothing on a read error or when it holds more.
std::optional<std::string> read_limited(int fd, std::size_t limit) {
  std::string data;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    if (data.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

void silence_standard_error() {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) {
    ::close(2);
    return;
  }
  if (null != 2) {
    ::dup2(null, 2);
    ::close(null);
  }
}

int hook_main(const Args&) {
  silence_standard_error();
  // Whatever fails, the agent program sees an allowed call and no message.
  std::set_terminate([] { std::_Exit(0); });
  approvals::HookEnv env = approvals::HookEnv::from_process();
  auto input = read_limited(0, approvals::hook_input_limit);
  approvals::HeavyBuildLockCalls lock = ipc::heavy_build_lock_calls();
  auto answer = approvals::hook_answer(input ? std::optional<std::string_view>(*input) : std::nullopt, env, lock);
  if (answer) {
    std::string_view rest(*answer);
    while (!rest.empty()) {
      ssize_t n = ::write(1, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return 0;
}

int mcp_main(const Args& args) {
  auto line = read_mcp_command_line(args);
  if (!line) {
    std::fprintf(stderr, "%s\n", mcp_usage);
    return 2;
  }
  if (line->help) {
    std::printf("%s\n", mcp_usage);
    return 0;
  }
  if (line->vorn) ipc::set_page_reader_path(*line->vorn);
  if (const char* token = std::getenv(std::string(ipc::bridge_token_env).c_str())) ipc::set_bridge_token(token);
  return ipc::mcp_bridge(0, 1, line->bridge) ? 0 : 1;
}

int runner_guard_main(const Args&) {
  serve::run_runner_guard(0);
  return 0;
}

}  // namespace pellakin::entry
