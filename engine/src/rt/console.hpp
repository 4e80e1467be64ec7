#pragma once
// Standard input and output of the runner protocol, and the console sinks of runner and serve.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace pellakin::rt {

// First-in first-out lines from the reader thread to the runner loop.
class LineChannel {
 public:
  void send(std::string line);
  void close();
  // The next line, or nothing once the channel is closed and empty. Blocks.
  std::optional<std::string> recv();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// Reads lines from `fd` until the input ends: lines over 65,536 bytes are dropped, the rest
// decoded lossily, trimmed, and the non-empty ones sent.
void stdin_line_reader(int fd, LineChannel& channel);
// Starts the reader thread on standard input.
std::shared_ptr<LineChannel> spawn_stdin_reader();

// One line on standard output, flushed; lines of different threads never interleave.
bool write_stdout_line(std::string_view line);

// The runner and serve log callable: a line on standard error.
void log_line_sink(std::string_view line);
// The runner's event sink: events go no further than the event hooks.
void drop_event_sink(std::string_view name, const Json& value);

}  // namespace pellakin::rt
