#include "engine/tests/support/runner_app.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/testing/child_pipes.hpp"
#include "engine/testing/engine_process.hpp"

namespace pellakin::testing {

RunnerApp::RunnerApp(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env,
                     const std::optional<std::string>& program) {
  process::Command c(program.value_or(engine_bin()));
  c.arg("runner").args(args);
  apply_env(c, env);
  c.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::pipe);
  auto spawned = c.spawn();
  EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error());
  if (spawned) child_ = std::move(*spawned);
}

RunnerApp::~RunnerApp() {
  if (child_.running() && !code_) {
    child_.kill();
    (void)child_.wait();
  }
}

bool RunnerApp::send(std::string_view line) {
  if (!child_.stdin_pipe()) return false;
  std::string bytes(line);
  bytes.push_back('\n');
  std::string_view rest(bytes);
  while (!rest.empty()) {
    ssize_t n = ::write(child_.stdin_pipe().get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RunnerApp::wait_for_err(std::string_view text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (err_.find(text) == std::string::npos) {
    if (!child_.stdout_pipe() || std::chrono::steady_clock::now() >= deadline) return false;
    drain(std::chrono::milliseconds(100));
  }
  return true;
}

void RunnerApp::close_input() { child_.stdin_pipe().reset(); }

void RunnerApp::drain(std::chrono::milliseconds wait) { drain_child_pipes(child_, out_, err_, wait); }

std::optional<std::string> RunnerApp::next_line(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto nl = out_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_.substr(0, nl);
      out_.erase(0, nl + 1);
      seen_.push_back(line);
      return line;
    }
    if (!child_.stdout_pipe() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    drain(std::chrono::milliseconds(100));
  }
}

std::optional<Json> RunnerApp::next_json(std::chrono::seconds limit) {
  auto line = next_line(limit);
  if (!line) return std::nullopt;
  auto parsed = json::parse(*line);
  EXPECT_TRUE(parsed) << "not JSON: " << *line;
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<Json> RunnerApp::next_of_type(std::string_view type, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    auto line = next_json(std::max(left, std::chrono::seconds(1)));
    if (!line) return std::nullopt;
    if (line->is_object() && line->value("type", "") == type) return line;
  }
  return std::nullopt;
}

void RunnerApp::signal(int sig) { ::kill(child_.pid(), sig); }

const std::vector<std::string>& RunnerApp::all_lines() {
  for (auto nl = out_.find('\n'); nl != std::string::npos; nl = out_.find('\n')) {
    seen_.push_back(out_.substr(0, nl));
    out_.erase(0, nl + 1);
  }
  return seen_;
}

int RunnerApp::wait_exit(std::chrono::seconds limit) {
  if (code_) return *code_;
  if (auto code = read_until_exit(child_, out_, err_, limit)) return *(code_ = code);
  ADD_FAILURE() << "the runner did not end in time; its standard error:\n" << err_;
  return -1;
}

std::string runner_config_line(std::string_view url, std::string_view token, const Json& more) {
  Json line = {{"type", "config"}, {"protocol", 1}, {"url", url}, {"runner_token", token}};
  for (const auto& [k, v] : more.items()) line[k] = v;
  return json::write(line);
}

}  // namespace pellakin::testing
