#pragma once
// The end of an agent-protocol turn: the agent's reported figures become the agent's context
// size and the turn's usage record, and nothing the program started outlives the turn. The
// program's standard error is collected meanwhile, its tail kept for failure notes.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fd.hpp"
#include "base/json/json.hpp"
#include "engine/src/acp/acp_client.hpp"

namespace pellakin::acp {

inline constexpr std::size_t stderr_hold_limit = 32768;
inline constexpr std::size_t stderr_tail_kept = 16384;

// Reads the program's standard error on the blocking pool, keeping a tail of 16 to 32 KiB.
class StderrCollector {
 public:
  StderrCollector() = default;
  void start(UniqueFd fd);
  void stop();
  // Waits until the reading ended (at most `limit`); the text so far, invalid bytes replaced.
  rt::Task<std::string> finish(Clock::duration limit);

 private:
  struct State {
    std::mutex mutex;
    std::string bytes;
    bool done = false;
    std::atomic<bool> stop{false};
  };
  std::shared_ptr<State> state_;
};

// Keeps the tail of `held` after appending: over 32 KiB, all but the last 16 KiB go.
void keep_stderr_tail(std::string& held, std::string_view piece);

void acp_read_prompt_usage(AcpUsageFigures& usage, const Json& result);
void acp_record_usage(AcpClient& client, Clock::time_point started, bool answered);

// The distinct process groups of the tree below `pid` (groups 0 and 1 and the engine's own left
// out), from "pid ppid pgid" rows.
std::vector<pid_t> process_groups_of_tree(pid_t pid, std::string_view ps_output);
rt::Task<std::vector<pid_t>> acp_process_groups(std::optional<pid_t> pid);
void kill_process_groups(const std::vector<pid_t>& groups);

// Closes standard input, waits up to 2 s for the exit, kills the program's group, and gives the
// trimmed standard error text (waited for up to 2 s), if any.
rt::Task<std::optional<std::string>> acp_close_child(AcpClient& client, StderrCollector& collector);

}  // namespace pellakin::acp
