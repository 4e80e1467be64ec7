#include "engine/testing/serve_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/process_group.hpp"
#include "engine/testing/child_pipes.hpp"
#include "engine/testing/engine_process.hpp"

namespace pellakin::testing {

ServeProcess::ServeProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env,
                           const std::optional<std::string>& program) {
  process::Command c(program.value_or(engine_bin()));
  c.arg("serve").args(args);
  if (!env.contains("HOME")) {
    home_.emplace();
    c.env("HOME", home_->path().string());
  }
  apply_env(c, env);
  // A test stopped by Ctrl-C or killed at its time limit takes its engine with it.
  c.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::pipe).die_with_parent();
  auto spawned = c.spawn();
  EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error());
  if (spawned) child_ = std::move(*spawned);
}

ServeProcess::~ServeProcess() {
  if (child_.running()) {
    child_.kill();
    (void)child_.wait();
  }
}

void ServeProcess::drain(std::chrono::milliseconds wait) { drain_child_pipes(child_, out_, err_, wait); }

std::optional<std::string> ServeProcess::wait_for_banner(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto nl = out_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_.substr(0, nl);
      auto at = line.find("remote http://");
      if (at != std::string::npos) {
        auto colon = line.find(':', line.find("//", at) + 2);
        while (colon != std::string::npos && line[colon + 1] == ':') colon = line.find(':', colon + 2);
        auto close = line.find("]:", at);
        if (close != std::string::npos) colon = close + 1;
        port_ = std::atoi(line.c_str() + colon + 1);
      }
      return line;
    }
    if (!child_.stdout_pipe() && !child_.stderr_pipe()) return std::nullopt;
    drain(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

namespace {
template <typename Drain>
bool wait_for_text(const std::string& stream, const std::string& text, std::chrono::seconds limit, Drain drain) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (stream.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    drain();
  }
  return true;
}
}  // namespace

bool ServeProcess::wait_for_output(const std::string& text, std::chrono::seconds limit) {
  return wait_for_text(out_, text, limit, [this] { drain(std::chrono::milliseconds(100)); });
}

bool ServeProcess::wait_for_err(const std::string& text, std::chrono::seconds limit) {
  return wait_for_text(err_, text, limit, [this] { drain(std::chrono::milliseconds(100)); });
}

void ServeProcess::signal(int sig) { ::kill(child_.pid(), sig); }

int ServeProcess::stop(int sig, std::chrono::seconds limit) {
  signal(sig);
  return wait_for_exit(limit);
}

int ServeProcess::wait_for_exit(std::chrono::seconds limit) {
  if (auto code = read_until_exit(child_, out_, err_, limit)) return *code;
  ADD_FAILURE() << "serve did not stop in time; its threads:\n" << thread_stacks(child_.pid())
                << "\nits standard error (end):\n"
                << err_.substr(err_.size() > 4000 ? err_.size() - 4000 : 0);
  return -1;
}

}  // namespace pellakin::testing
