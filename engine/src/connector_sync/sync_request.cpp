#include "engine/src/connector_sync/sync_request.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/text/iso_timestamp.hpp"
#include "engine/src/approvals/heavy_build_lock.hpp"
#include "engine/src/computer/consent.hpp"
#include "engine/src/connector/connector_rows.hpp"
#include "engine/src/connector/dev_folders.hpp"
#include "engine/src/connector/model_entries.hpp"
#include "engine/src/connector/service_records.hpp"
#include "engine/src/connector_sync/approvals_mirror.hpp"
#include "engine/src/connector_sync/machine_report.hpp"
#include "engine/src/connector_sync/machine_work.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/providers/model_cache.hpp"

namespace pellakin::connector {
namespace {

constexpr int64_t models_resend_ms = 21'600'000;
constexpr int64_t live_models_ms = 86'400'000;

Json agent_entries(sqlite::Database& db, const std::map<std::string, std::string>& repos) {
  Json agents = Json::array();
  for (const auto& row : load_connector_agents(db)) {
    if (row.revision <= 0) continue;
    Json entry{{"id", row.remote_id}, {"revision", connector_agent_changed(db, row)}, {"token_received", row.token_received}};
    if (row.kind == "coding") {
      if (auto repo = repos.find(row.remote_id); repo != repos.end()) entry["repo"] = repo->second;
    }
    agents.push_back(std::move(entry));
  }
  return agents;
}

int64_t queued_connector_runs(sqlite::Database& db) {
  auto n = db.query_value<int64_t>(
      "SELECT COUNT(*) FROM connector_runs c JOIN tasks t ON t.id = c.local_task_id WHERE t.status = 'queued'");
  return n && *n && **n > 0 ? **n : 0;
}

std::optional<double> load_average() {
  double load[1];
  if (::getloadavg(load, 1) != 1 || !std::isfinite(load[0])) return std::nullopt;
  return std::round(load[0] * 100.0) / 100.0;
}

int64_t online_cores() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

bool heavy_build_live() {
  if (!approvals::heavy_build_lock_present()) return false;
  auto lock = approvals::read_heavy_build_lock();
  return !approvals::heavy_build_lock_is_stale(lock ? &*lock : nullptr);
}

std::optional<Json> model_lists(sqlite::Database& db, int64_t now) {
  Json models = Json::object();
  for (const char* provider : {"claude", "codex"}) {
    auto cached = providers::read_provider_models_cache(db, provider);
    if (!cached) continue;
    ModelCursor cursor{&cached->first};
    Json entries = Json::array();
    while (auto entry = next_model_entry(cursor)) entries.push_back(std::move(*entry));
    if (entries.empty()) continue;
    int64_t fetched = cached->second;
    models[provider] = Json{{"fetched_at", text::format_utc_time_ms(fetched)},
                            {"models", std::move(entries)},
                            {"source", now - fetched < live_models_ms ? "live" : "cache"}};
  }
  if (models.empty()) return std::nullopt;
  return models;
}

Json capabilities(core::Core& core, bool runner, bool machine_cap) {
  Json caps = Json::object();
  caps["coding_mode"] = 1;
  caps["engine_choice"] = 1;
  caps["learn_turn"] = 1;
  caps["run_tokens"] = 1;
  caps["secrets"] = 1;
  caps["steer"] = 1;
  // The service knows three kinds: the system's keychain, whichever it is, goes by the keychain's.
  caps["vault"] = core.vault.with([](auto& store) {
    std::string kind = store ? store->status().backend : std::string("none");
    return kind == "secret-service" ? std::string("macos-keychain") : kind;
  });
  if (machine_cap) caps["machine_cap"] = 1;
  if (runner) {
    caps["code_deploy"] = 1;
    caps["code_link"] = 1;
    auto missing = computer::computer_missing_permissions(core);
    caps["computer_use"] = missing.empty() ? 1 : 0;
    if (!missing.empty()) caps["computer_use_missing"] = missing;
  }
  return caps;
}

}  // namespace

RunCapacity run_capacity(const CapacityInputs& in) {
  int64_t busy = in.running + in.queued;
  if (in.limit != 0) return {std::max<int64_t>(static_cast<int64_t>(in.limit) - busy, 0), std::nullopt};
  int64_t max_runs = in.service_cap ? *in.service_cap : (in.cores <= 8 ? 4 : std::min<int64_t>(in.cores / 2, 16));
  int64_t free = 0;
  Json held;
  if (in.load1 && *in.load1 > 2.0 * static_cast<double>(in.cores)) {
    held = "load";
  } else {
    free = std::max<int64_t>(max_runs - busy, 0);
    if (busy >= max_runs) held = "full";
  }
  Json load = Json{{"cores", in.cores},
                   {"heavy_build", in.heavy_build},
                   {"held", held},
                   {"load1", in.load1 ? Json(*in.load1) : Json()},
                   {"max_runs", max_runs},
                   {"running", busy}};
  return {free, std::move(load)};
}

bool more_work_waiting(const ConnectorState& state, bool include_failed_jobs) {
  if (machine_work_waiting(state, include_failed_jobs)) return true;
  if (!state.switches.approvals_sync) return false;
  return mirrored_approval_pending(*state.core);
}

Json build_sync_request(ConnectorState& state, bool leaving) {
  auto& core = *state.core;
  Json body = Json::object();
  body["runner_version"] = runner_version;
  if (leaving) {
    body["active_run_ids"] = Json::array();
    body["agents"] = core.with_db([&](sqlite::Database& db) { return agent_entries(db, state.agent_repos); });
    body["capacity"] = 0;
    body["leaving"] = true;
    return body;
  }

  struct Rows {
    Json agents;
    std::vector<std::string> runs;
    int64_t queued = 0;
    std::vector<std::string> secret_acks;
    std::vector<SteerAck> steer_acks;
  };
  auto rows = core.with_db([&](sqlite::Database& db) {
    Rows r;
    r.agents = agent_entries(db, state.agent_repos);
    for (const auto& run : load_connector_runs(db)) r.runs.push_back(run.remote_id);
    r.queued = queued_connector_runs(db);
    r.secret_acks = load_secret_acks(db);
    r.steer_acks = load_steer_acks(db);
    return r;
  });

  bool accepting = !state.runner_host || state.runner_host->can_run();
  int64_t running = static_cast<int64_t>(core.run_slots->in_use());
  if (running == 0 && rows.queued == 0) (void)approvals::remove_stale_heavy_build_lock();
  CapacityInputs inputs{core.run_slots->limit(), running, rows.queued, online_cores(), std::nullopt,
                        state.parallel_run_cap, false};
  if (inputs.limit == 0) {
    inputs.load1 = load_average();
    inputs.heavy_build = heavy_build_live();
  }
  auto capacity = run_capacity(inputs);

  body["capacity"] = accepting ? capacity.free : 0;
  body["jobs"] = true;
  body["agents"] = std::move(rows.agents);
  body["active_run_ids"] = rows.runs;
  if (state.switches.dev_folders_sync) {
    body["dev_folders"] = Json{{"folders", dev_folder_entries(dev_folders(core), canonical_home_folder())},
                               {"supported", state.runner_host != nullptr}};
  }
  if (state.switches.machine_sync && state.machine) {
    auto login = state.machine->login.snapshot();
    add_machine_section(body, login, core.usage_windows);
  }
  // No local work waits for the service: it may hold the answer.
  if (state.switches.long_poll && rows.runs.empty() && !more_work_waiting(state, true))
    body["wait_ms"] = long_poll_wait_ms;
  if (state.switches.models_seen) {
    int64_t now = state.clocks.wall();
    auto models = core.with_db([now](sqlite::Database& db) { return model_lists(db, now); });
    if (models) {
      bool unchanged = state.models_sent && state.models_sent->digest == json_digest(*models) &&
                       now - state.models_sent->at_ms < models_resend_ms;
      if (!unchanged) body["models"] = std::move(*models);
    }
  }
  body["capabilities"] = capabilities(core, state.runner_host != nullptr, capacity.machine_load.has_value());
  if (capacity.machine_load) body["machine_load"] = std::move(*capacity.machine_load);
  body["secret_acks"] = rows.secret_acks;
  if (!rows.steer_acks.empty()) {
    Json acks = Json::array();
    for (const auto& ack : rows.steer_acks) acks.push_back(Json{{"delivered", ack.delivered}, {"id", ack.id}});
    body["steer_acks"] = std::move(acks);
  }
  return body;
}

}  // namespace pellakin::connector
