#pragma once
// The connector's shared record, built once per connector task by its starter (the runner loop
// or serve) and handed back when the task ends, and the host interface through which the runner
// hears from the connector.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/core/core.hpp"

namespace pellakin::connector {

// What the connector tells its host (the runner) and asks of it. Connection states: 0 answered,
// 1 a newer engine required, 2 no answer, 3 answered with an error, 4 refused, 5 starting.
class ConnectorHost {
 public:
  virtual ~ConnectorHost() = default;
  // Whether new runs may be taken here now.
  virtual bool can_run() = 0;
  virtual void set_state(uint8_t state) = 0;
  // set_state with bit 1 (2) set.
  virtual void set_failing_state(uint8_t state) = 0;
  // The service named a project folder this computer does not know.
  virtual void ask_for_folder(std::string id) = 0;
  // Upkeep the service did not ask for (warm pings, compactions) may run now.
  virtual bool background_allowed() { return true; }
};

// The service's address and the runner token, with the search path curl is found on.
struct ConnectorTransport {
  std::string base_url;
  std::string runner_token;
  std::string child_path;
};

using LogSink = std::function<void(std::string_view line)>;

// The connector's clocks and its back-off jitter, replaced by tests.
struct ConnectorClocks {
  std::function<int64_t()> wall;  // Unix ms
  // Stands still while the computer sleeps.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<uint32_t()> jitter;  // 0 to 999
};
ConnectorClocks system_connector_clocks();

// What the last sync answer switched on; each only for the JSON value true.
struct SyncSwitches {
  bool models_seen = false;
  bool long_poll = false;
  bool machine_sync = false;
  bool dev_folders_sync = false;
  bool approvals_sync = false;
  bool upgrade_required = false;
  bool usage_report = false;
  bool deploy_end_report = false;
  bool daily_cap_reached = false;
  bool summary_report = false;
  bool ping_report = false;
  bool learn_report = false;
};

// The model lists the service has taken: their digest and when.
struct ModelsSent {
  uint64_t digest = 0;
  int64_t at_ms = 0;
};

// The last complete memory or skill exchange: the service's sequence then and what it covered
// (remote agent ids; for skills with each agent's cursor). An exchange with neither changed is
// not repeated.
struct MemoryKept {
  int64_t seq = 0;
  std::vector<std::string> agents;
  bool operator==(const MemoryKept&) const = default;
};
struct SkillKept {
  int64_t seq = 0;
  std::vector<std::pair<std::string, int64_t>> agents;
  bool operator==(const SkillKept&) const = default;
};

// The machine check, sign-ins, model refreshes and brain jobs (connector_sync/machine_work.hpp).
struct MachineWork;

struct ConnectorState {
  core::CorePtr core;
  std::shared_ptr<const ConnectorTransport> transport;
  std::string runner_token;
  std::shared_ptr<const LogSink> log;
  std::shared_ptr<ConnectorHost> runner_host;  // runner mode only
  std::optional<int64_t> last_answer_ms;
  int64_t previous_tick_ms = 0;
  std::chrono::steady_clock::time_point previous_tick;
  int64_t lease_seconds = 120;
  bool answered = false;
  bool last_sync_refused = false;
  // Remote ids of runs whose local work an earlier stop of the engine lost.
  std::set<std::string> restarted_runs;
  // Remote id -> when its task was first seen done without an answer (Unix ms).
  std::map<std::string, int64_t> done_without_answer;

  ConnectorClocks clocks = system_connector_clocks();
  SyncSwitches switches;
  // max_parallel_runs of the last answer, when it was 1 to 16.
  std::optional<int64_t> parallel_run_cap;
  std::optional<ModelsSent> models_sent;
  // Full access may be given to the service's agents (serve with PELLAKIN_CONNECTOR_ALLOW_FULL=1).
  bool allow_full = false;
  // Remote id of a coding agent -> its repository's web address, from the last scan.
  std::map<std::string, std::string> agent_repos;
  std::optional<int64_t> last_repo_scan_ms;
  // Run id -> the local task it runs, rebuilt by every report exchange and kept by the run start.
  std::map<std::string, int64_t> run_tasks;
  // Final runs whose screen summary was posted already (once, however often the report fails).
  std::set<std::string> screen_summaries_sent;
  // Cancels for runs this computer never knew, answered by the next report; each id once.
  std::vector<std::string> cancelled_unknown_runs;
  std::optional<MemoryKept> memory_kept;
  std::optional<SkillKept> skill_kept;
  // Some mirrored approval was pending at the last approvals call (so the first one is made).
  bool approvals_had_pending = true;
  // The service's last dev-folder ask, passed on once.
  std::optional<std::string> last_dev_folder_ask;
  // Warnings already written in this connector session.
  std::set<std::string> warned_lines;
  // Shared with the background tasks the cycle starts; made on first use.
  std::shared_ptr<MachineWork> machine;
};

// Reads the connector's runs for the restarted-run set (a run without a fail reason whose task is
// missing, gone, or failed without an error text of its own), registers the token as a secret
// and fills the record. Takes the database lock only for its reads.
ConnectorState new_connector_state(core::CorePtr core, std::shared_ptr<const ConnectorTransport> transport,
                                   std::string runner_token, std::shared_ptr<const LogSink> log);
void set_runner_host(ConnectorState& state, std::shared_ptr<ConnectorHost> host);

// The runner's connection to the service, shared by every task of the engine that posts to it;
// none under serve and before the runner's config.
void set_shared_connector_client(core::Core& core, std::shared_ptr<const ConnectorTransport> transport);
std::shared_ptr<const ConnectorTransport> shared_connector_client(core::Core& core);

// The service's daily cap for this engine's handed-over runs is reached (its last sync answer
// says so); the run pipeline reads it.
void set_daily_cap_reached(core::Core& core, bool reached);
bool daily_cap_reached(core::Core& core);

// Another subsystem saw a workspace's repository change: the next cycle scans again. Taking
// the flag clears it.
void mark_repositories_changed(core::Core& core);
bool take_repositories_changed(core::Core& core);

// The part after the first "://", or the whole text without one.
std::string url_without_scheme(std::string_view url);

// Adds the address's host (lower case) to the process-wide list of the service's own hosts,
// once; an address with no readable host adds nothing.
void remember_service_host(std::string_view address);
std::vector<std::string> service_hosts();

}  // namespace pellakin::connector
