#pragma once
// A scripted stand-in for the desktop app: it starts `pellakin runner` with pipes, writes lines
// to its standard input and reads its protocol lines back, as the app's supervisor does.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/process.hpp"

namespace pellakin::testing {

class RunnerApp {
 public:
  // `pellakin runner args...` with extra environment (nothing removes the name), started by
  // `program` (none: the built engine).
  explicit RunnerApp(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env = {},
                     const std::optional<std::string>& program = std::nullopt);
  ~RunnerApp();

  // One line and its line feed; false once the runner's input is gone.
  bool send(std::string_view line);
  void close_input();

  // The next protocol line, or nothing when standard output ended or the time ran out.
  std::optional<std::string> next_line(std::chrono::seconds limit = std::chrono::seconds(60));
  // The next line parsed (a line that is not JSON fails the test).
  std::optional<Json> next_json(std::chrono::seconds limit = std::chrono::seconds(60));
  // The next line of that type; the lines before it are skipped.
  std::optional<Json> next_of_type(std::string_view type, std::chrono::seconds limit = std::chrono::seconds(60));
  // The next status line for which `want` holds.
  template <class F>
  std::optional<Json> status_where(F want, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
      auto line = next_of_type("status", std::max(left, std::chrono::seconds(1)));
      if (!line) return std::nullopt;
      if (want(*line)) return line;
    }
    return std::nullopt;
  }

  // Reads on until standard error holds `text` (true), the output ends or the time runs out.
  bool wait_for_err(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(60));

  // The exit code (128 + signal when killed), reading both streams to their end.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(60));
  void signal(int sig);
  pid_t pid() const { return child_.pid(); }
  // Standard error so far, and what of standard output is not read as lines yet.
  const std::string& err() const { return err_; }
  const std::string& rest_of_out() const { return out_; }
  // Every line read so far, in order.
  const std::vector<std::string>& lines() const { return seen_; }
  // Every line, in order, those not read yet included: for after wait_exit, which reads the
  // output to its end without taking it as lines.
  const std::vector<std::string>& all_lines();

 private:
  void drain(std::chrono::milliseconds wait);
  process::Child child_;
  std::string out_, err_;
  std::vector<std::string> seen_;
  std::optional<int> code_;
};

// The config line for a service at `url` with `token`, and further members.
std::string runner_config_line(std::string_view url = "https://corvessa.example",
                               std::string_view token = "rt_test_token_4f9a", const Json& more = Json::object());

}  // namespace pellakin::testing
