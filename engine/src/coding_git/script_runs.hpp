#pragma once
// Script runs: setup scripts, project scripts and run-end checks as children of the engine,
// their output kept (the last 512 KiB) and streamed as events, their end recorded. The
// engine-wide list of runs is read by the script commands, the worktree code and shutdown.
#include <chrono>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/crypto/siphash.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/locked.hpp"
#include "engine/src/core/one_shot.hpp"

namespace pellakin::coding_git {

// The public record of one run; finished exactly when `ended_at` is set.
struct ScriptRun {
  std::string run_id;
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::optional<std::string> script_id;  // a project script's id, "setup", or none
  std::string command;                   // as the caller gave it, before any wrapping
  int64_t started_at = 0;
  std::optional<int64_t> ended_at;
  std::optional<int32_t> code;
  std::optional<std::string> signal;
  bool operator==(const ScriptRun&) const = default;
};

// runId, agentId, threadId, scriptId, command, startedAt, endedAt, code, signal.
Json script_run_json(const ScriptRun& run);

inline constexpr std::size_t kept_output_limit = 524288;

struct KeptOutput {
  std::string bytes;  // both streams in the order they were read
  bool truncated = false;
};

// The shape of a stream's output: every run of digits counts as one "#", so timings and counts
// that change between runs do not change it.
struct OutputFingerprint {
  crypto::SipHash13 hash{0, 0};
  bool in_digits = false;
  void update(std::string_view bytes);
  uint64_t value() const { return hash.finish(); }
};

// The state of one run, shared by the list, the run's own tasks and whoever copied it out.
struct ScriptRunState {
  std::string cwd;
  std::optional<pid_t> pid;  // leader of the run's process group
  core::Locked<ScriptRun> info;
  core::Locked<KeptOutput> output;
  core::Locked<std::array<OutputFingerprint, 2>> fingerprints;  // stdout, stderr
  bool finished() const;
};

// Bytes read but not yet sent, per stream (0 stdout, 1 stderr).
struct PendingOutput {
  std::mutex lock;
  std::array<std::string, 2> streams;
};

// The engine-wide list of runs, oldest first. Take lock_global_process_list() (process_tree.hpp)
// first; its guard is the proof of holding it. Never held while a child starts or is awaited.
std::vector<std::shared_ptr<ScriptRunState>>& script_runs(const std::unique_lock<std::mutex>& held);

// The list keeps at most this many finished runs (the most recently ended).
inline constexpr std::size_t kept_finished_runs = 160;
// Drops the earliest-ended finished runs beyond the limit; unfinished runs always stay.
void trim_finished_runs(std::vector<std::shared_ptr<ScriptRunState>>& runs);

// "SIGTERM" and the like for 1, 2, 6, 9 and 15, else "SIG<n>".
std::string signal_name(int signal);
// Code and signal of an exit; both absent when the wait failed.
std::pair<std::optional<int32_t>, std::optional<std::string>> exit_status_parts(
    const Result<process::ExitStatus>& status);

// Takes the sendable text out of one stream's pending bytes: everything, except (unless
// `final`) an unfinished multi-byte character at the end of otherwise valid text, which waits
// for its next bytes. Invalid sequences become U+FFFD. Nothing when nothing is taken.
std::optional<std::string> take_pending_text(std::string& bytes, bool final);

// Starts the run's tasks for a spawned child: pipe readers, the 50 ms flusher and the runner,
// which records the end, emits "script://exit" and sends the final record to `done`.
void start_script_runner(core::CorePtr core, process::Child child, std::shared_ptr<ScriptRunState> state,
                         core::OneShotSender<ScriptRun> done);

// The kept output of the first listed run with that id, as text (invalid UTF-8 replaced), and
// whether older bytes were dropped; nothing when no run has that id.
struct ScriptOutput {
  std::string text;
  bool truncated = false;
};
std::optional<ScriptOutput> script_run_output(std::string_view run_id);

// A copy of the run's record, or nothing.
std::optional<ScriptRun> find_script_run(std::string_view run_id);

// SIGTERM to the run's group, and SIGKILL 3 seconds later when it still runs; a finished run is
// left alone. The record afterwards, or "Unknown script run".
Result<ScriptRun> stop_script_run(std::string_view run_id);

// SIGKILL to the group of every unfinished run working inside `folder`.
void kill_scripts_under(const std::string& folder);
// SIGKILL to the group of every unfinished run (shutdown).
void kill_all_scripts();
// Until every script runner has recorded its run's end, or `limit` passed (then false).
bool wait_for_script_runners(std::chrono::milliseconds limit);

// The agent's unfinished runs.
std::size_t unfinished_runs_of(const std::vector<std::shared_ptr<ScriptRunState>>& runs, std::string_view agent_id);

}  // namespace pellakin::coding_git
