#include "base/process/curl_input.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace pellakin::process {
namespace {

constexpr std::string_view body_line = "data-binary = \"@/dev/fd/3\"\n";

// Write errors end the write quietly: curl's own output tells what went wrong. A curl that went
// away must not take the engine down with SIGPIPE, so the signal is blocked on this thread and
// a pending one taken back.
void write_whole(UniqueFd fd, std::string_view rest) {
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      timespec zero{};
      sigtimedwait(&pipe_only, nullptr, &zero);
    }
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

std::string escape_curl_config_value(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string curl_config_text(const CurlInput& input) {
  std::string out = input.config;
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  if (input.body) out += body_line;
  return out;
}

void give_curl_input_pipes(Command& command, const CurlInput& input) {
  command.std_in(Stdio::pipe);
  if (input.body) command.input_fd3();
}

void write_curl_input(UniqueFd config_pipe, UniqueFd body_pipe, const CurlInput& input) {
  write_whole(std::move(config_pipe), curl_config_text(input));
  if (input.body) write_whole(std::move(body_pipe), *input.body);
}

RunOptions curl_run_options(const CurlInput& input) {
  RunOptions options;
  options.input = curl_config_text(input);
  options.fd3_input = input.body;
  return options;
}

}  // namespace pellakin::process
