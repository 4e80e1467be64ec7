#include "engine/src/connector/connector_state.hpp"

#include <algorithm>
#include <mutex>

#include "base/core/clock.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/connector/connector_rows.hpp"
#include "engine/src/pipeline/run_helpers.hpp"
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
  return outcome->status == "failed" && !outcome->error;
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
  state.previous_tick_ms = now_unix_ms();
  state.previous_tick = std::chrono::steady_clock::now();
  return state;
}

void set_runner_host(ConnectorState& state, std::shared_ptr<ConnectorHost> host) { state.runner_host = std::move(host); }

std::string url_without_scheme(std::string_view url) {
  auto at = url.find("://");
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(at + 3));
}

void remember_service_host(std::string_view address) {
  std::string text = text::ascii_lower(text::trim(address));
  auto host = pipeline::url_host(text);
  if (!host) host = pipeline::url_host("https://" + text);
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
