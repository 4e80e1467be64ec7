#pragma once
// What a cloudflared child prints: lines cleaned of terminal codes, the last ones kept for
// messages.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <chrono>

#include "base/fs/fd.hpp"
#include "base/process/process.hpp"

namespace pellakin::tunnel {

// Terminal control sequences and other control characters dropped, trimmed, cut to 200
// characters; possibly empty.
std::string clean_output_line(std::string_view decoded);

// The last 12 cleaned lines of one child run.
class OutputRing {
 public:
  void push(std::string line);
  // The last 4 lines joined with " | ", or "no output".
  std::string summary() const;

 private:
  mutable std::mutex lock_;
  std::deque<std::string> lines_;
};

// Kills the child's group, reaps it and drops the group from the hard-stop list.
void stop_tunnel_child(process::Child& child);
// A delay in whole seconds for messages, 1 when below a second.
std::string whole_seconds_text(std::chrono::milliseconds d);

// Blocks until the pipe ends: each line (its first 8192 bytes, decoded lossily) goes to the sink.
void read_output_lines(UniqueFd pipe, const std::function<void(const std::string&)>& on_line);

}  // namespace pellakin::tunnel
