#pragma once
// A running `pellakin serve` for end-to-end tests: started with pipes, its banner awaited, stopped
// with a signal.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::testing {

class ServeProcess {
 public:
  // Starts `pellakin serve args...` with extra environment (nothing removes the name); `program`
  // is another copy of the engine to start. Without HOME in `env` it gets a home of its own: a
  // start makes folders in its home (the sandbox's check makes ~/.cache), never the real one.
  explicit ServeProcess(const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env = {},
                        const std::optional<std::string>& program = std::nullopt);
  ~ServeProcess();

  // The banner line (standard output's first line), or nothing when the process ended or the
  // time ran out first.
  std::optional<std::string> wait_for_banner(std::chrono::seconds limit = std::chrono::seconds(60));
  // Whether standard output came to hold the text before the time ran out.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
  // The same for standard error.
  bool wait_for_err(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
  // The port of the banner's "remote http://ADDR:PORT".
  int port() const { return port_; }

  // Sends the signal and waits for the end: the exit code (128 + signal when killed).
  int stop(int signal, std::chrono::seconds limit = std::chrono::seconds(60));
  // Waits for the end without a signal: the exit code as stop gives it.
  int wait_for_exit(std::chrono::seconds limit = std::chrono::seconds(60));
  void signal(int sig);
  pid_t pid() const { return child_.pid(); }
  const std::string& err() const { return err_; }
  const std::string& out() const { return out_; }

 private:
  void drain(std::chrono::milliseconds wait);
  std::optional<TempDir> home_;
  process::Child child_;
  std::string out_, err_;
  int port_ = 0;
};

}  // namespace pellakin::testing
