#pragma once
// What the connector's background work on this computer shares with the sync cycle: the sign-in
// record of the three agent programs (their statuses and where the service's sign-in asks
// stand), the model-list refreshes under way, and the brain jobs' running count and finished
// results. One per connector task, held by every task it starts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/src/connector/connector_state.hpp"
#include "engine/src/core/locked.hpp"
#include "engine/src/provider_admin/sign_in_host.hpp"

namespace pellakin::connector {

// Where the service's last sign-in ask for one tool stands.
struct LoginOutcome {
  enum class Kind { link, done, failed };
  std::string id;  // the ask's id
  Kind kind = Kind::done;
  std::string url;      // link: the page the user opens
  std::string code;     // link of a device sign-in: the one-time code
  std::string message;  // failed: masked, trimmed and cut
  bool operator==(const LoginOutcome&) const = default;
};

struct ToolLogin {
  std::optional<std::string> last_ask;  // "{id}/{action}" of the last ask taken up
  std::optional<LoginOutcome> outcome;
};

struct CliLoginState {
  ToolLogin claude, github, codex;
  std::optional<provider_admin::ClaudeLoginState> claude_status;
  std::optional<provider_admin::GithubLoginStatus> github_status;
  std::optional<provider_admin::CodexLoginStatus> codex_status;
  int64_t refreshed_at = 0;  // Unix ms; 0 before the first refresh
  bool refreshing = false;
  bool login_busy = false;  // one sign-in at a time for all three tools
};

// One finished brain job, kept until a jobs call delivers it.
struct JobResult {
  std::string id;
  bool ok = false;
  std::string text;  // the answer, or the error
  uint64_t input_tokens = 0, output_tokens = 0;
};

struct MachineWork {
  provider_admin::SignInHost driver;
  core::Locked<CliLoginState> login;
  // Model-list refreshes: provider -> last attempt (Unix ms), and those under way.
  core::Locked<std::map<std::string, int64_t>> models_tried;
  core::Locked<std::set<std::string>> models_refreshing;
  core::Locked<std::vector<JobResult>> job_results;
  std::atomic<int64_t> jobs_running{0};
  bool jobs_failing = false;  // the last jobs call failed (read and written by the cycle only)
  // When the last warm pass began (the cycle only).
  std::optional<std::chrono::steady_clock::time_point> last_warm_pass;
};

// The connector's shared record of it, made on first use.
std::shared_ptr<MachineWork> machine_work(ConnectorState& state);

// "codex" when codex is signed in and claude is not, else "claude"; none until both statuses
// were read.
std::optional<std::string> preferred_engine(const CliLoginState& login);

// Local work the service should hear of soon: a brain job running or a result unsent (unless
// the last jobs call failed), and with machine sync on a status read or sign-in under way or a
// sign-in waiting for the user.
bool machine_work_waiting(const ConnectorState& state, bool include_failed_jobs);

}  // namespace pellakin::connector
