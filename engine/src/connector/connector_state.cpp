#include "engine/src/connector/connector_state.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <random>

#include "base/core/clock.hpp"
#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/connector/connector_rows.hpp"
#include "base/http/url.hpp"
#include "engine/src/pipeline/task_outcome.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::connector {
namespace {

struct ServiceHostList {
  std::mutex lock;
  std::vector<std::string> hosts;
};
ServiceHostList& service_host_list() {
  static ServiceHostList* list = new ServiceHostList();
  return *list;
}

// The start-up repair fails the running tasks without an error text; a failure with its own
// text was a real end of the run, which its report tells.
bool lost_by_restart(core::Core& core, const ConnectorRunRow& run) {
  if (!run.local_task_id) return true;
  auto outcome = pipeline::task_outcome(core, *run.local_task_id);
  if (!outcome) return true;
  return outcome->status == "failed" && !pipeline::run_error_of(core, *run.local_task_id);
}

}  // namespace

ConnectorState new_connector_state(core::CorePtr core, std::shared_ptr<const ConnectorTransport> transport,
                                   std::string runner_token, std::shared_ptr<const LogSink> log) {
  auto runs = core->with_db([](sqlite::Database& db) { return load_connector_runs(db); });
  ConnectorState state;
  for (const auto& run : runs) {
    if (run.fail_reason) continue;
    if (lost_by_restart(*core, run)) state.restarted_runs.insert(run.remote_id);
  }
  rt::register_secrets(runner_token);
  state.core = std::move(core);
  state.transport = std::move(transport);
  state.runner_token = std::move(runner_token);
  state.log = std::move(log);
  state.previous_tick_ms = state.clocks.wall();
  state.previous_tick = state.clocks.monotonic();
  return state;
}

namespace {

// Tests move the connector's wall clock ahead of the monotonic one, as a sleep would, by writing
// milliseconds into the file PELLAKIN_TEST_CONNECTOR_SKEW_FILE names.
int64_t test_wall_skew_ms() {
  static const char* file = std::getenv("PELLAKIN_TEST_CONNECTOR_SKEW_FILE");
  if (!file) return 0;
  auto text = fs::read_file(file);
  if (!text) return 0;
  int64_t ms = 0;
  auto trimmed = text::trim(*text);
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), ms);
  return ec == std::errc() ? ms : 0;
}

}  // namespace

ConnectorClocks system_connector_clocks() {
  auto random = std::make_shared<std::mt19937>(std::random_device{}());
  return ConnectorClocks{
      [] { return now_unix_ms() + test_wall_skew_ms(); },
      [] { return std::chrono::steady_clock::now(); },
      [random] { return static_cast<uint32_t>(std::uniform_int_distribution<uint32_t>(0, 999)(*random)); },
  };
}

void set_runner_host(ConnectorState& state, std::shared_ptr<ConnectorHost> host) { state.runner_host = std::move(host); }

namespace {

// Per engine state (its data folder): what the connector shares with the rest of the engine.
struct SharedConnectorSlots {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<const ConnectorTransport>> clients;
  std::set<std::string> daily_cap;
  std::set<std::string> repos_changed;
};
SharedConnectorSlots& shared_slots() {
  static auto* slots = new SharedConnectorSlots();
  return *slots;
}

}  // namespace

void set_shared_connector_client(core::Core& core, std::shared_ptr<const ConnectorTransport> transport) {
  auto& slots = shared_slots();
  std::lock_guard hold(slots.lock);
  slots.clients[core.data_dir.string()] = std::move(transport);
}

std::shared_ptr<const ConnectorTransport> shared_connector_client(core::Core& core) {
  auto& slots = shared_slots();
  std::lock_guard hold(slots.lock);
  auto it = slots.clients.find(core.data_dir.string());
  return it == slots.clients.end() ? nullptr : it->second;
}

void set_daily_cap_reached(core::Core& core, bool reached) {
  auto& slots = shared_slots();
  std::lock_guard hold(slots.lock);
  if (reached) {
    slots.daily_cap.insert(core.data_dir.string());
  } else {
    slots.daily_cap.erase(core.data_dir.string());
  }
}

bool daily_cap_reached(core::Core& core) {
  auto& slots = shared_slots();
  std::lock_guard hold(slots.lock);
  return slots.daily_cap.contains(core.data_dir.string());
}

void mark_repositories_changed(core::Core& core) {
  auto& slots = shared_slots();
  std::lock_guard hold(slots.lock);
  slots.repos_changed.insert(core.data_dir.string());
}

bool take_repositories_changed(core::Core& core) {
  auto& slots = shared_slots();
  std::lock_guard hold(slots.lock);
  return slots.repos_changed.erase(core.data_dir.string()) > 0;
}

std::string url_without_scheme(std::string_view url) {
  auto at = url.find("://");
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(at + 3));
}

void remember_service_host(std::string_view address) {
  std::string text = text::ascii_lower(text::trim(address));
  auto host = http::url_host(text);
  if (!host) host = http::url_host("https://" + text);
  if (!host || host->empty()) return;
  auto& list = service_host_list();
  std::lock_guard lock(list.lock);
  if (std::find(list.hosts.begin(), list.hosts.end(), *host) == list.hosts.end()) list.hosts.push_back(*host);
}

std::vector<std::string> service_hosts() {
  auto& list = service_host_list();
  std::lock_guard lock(list.lock);
  return list.hosts;
}

}  // namespace pellakin::connector
