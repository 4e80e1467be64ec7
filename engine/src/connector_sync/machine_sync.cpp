#include "engine/src/connector_sync/machine_sync.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "engine/src/agent/update_agent.hpp"
#include "engine/src/connector/connector_rows.hpp"
#include "engine/src/connector_sync/transport.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/pipeline/text_cut.hpp"
#include "engine/src/provider_admin/catalogue.hpp"
#include "engine/src/providers/model_cache.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::connector {
namespace {

constexpr int64_t machine_check_every_ms = 60'000;
constexpr int64_t model_cache_fresh_ms = 86'400'000;
constexpr int64_t model_refresh_every_ms = 3'600'000;

// Clears a busy flag when the body leaves, also by an exception.
class BusyFlagClear {
 public:
  BusyFlagClear(std::shared_ptr<MachineWork> work, bool CliLoginState::*flag) : work_(std::move(work)), flag_(flag) {}
  ~BusyFlagClear() {
    work_->login.with([&](CliLoginState& l) { l.*flag_ = false; });
  }
  BusyFlagClear(const BusyFlagClear&) = delete;
  BusyFlagClear& operator=(const BusyFlagClear&) = delete;

 private:
  std::shared_ptr<MachineWork> work_;
  bool CliLoginState::*flag_;
};

ToolLogin& tool_login(CliLoginState& l, LoginTool tool) {
  switch (tool) {
    case LoginTool::claude: return l.claude;
    case LoginTool::github: return l.github;
    case LoginTool::codex: return l.codex;
  }
  return l.claude;
}

LoginOutcome failed_outcome(const std::string& id, std::string_view message) {
  return LoginOutcome{id, LoginOutcome::Kind::failed, {}, {}, login_failure_text(message)};
}

LoginOutcome done_outcome(const std::string& id) { return LoginOutcome{id, LoginOutcome::Kind::done, {}, {}, {}}; }

LoginOutcome device_outcome(const std::string& id, const Result<provider_admin::DeviceCodePrompt>& prompt) {
  if (!prompt) return failed_outcome(id, prompt.error());
  return LoginOutcome{id, LoginOutcome::Kind::link, prompt->url, prompt->code, {}};
}

// The driver's part of a sign-in ask; the claude status a code brought is stored before the
// outcome says done.
LoginOutcome run_login_ask(core::Core& core, MachineWork& work, LoginTool tool, const LoginAsk& ask) {
  auto& driver = work.driver;
  switch (tool) {
    case LoginTool::claude: {
      rt::register_secrets(ask.code);
      if (ask.action == "start") {
        auto url = driver.start_claude_login(core);
        if (!url) return failed_outcome(ask.id, url.error());
        return LoginOutcome{ask.id, LoginOutcome::Kind::link, *url, {}, {}};
      }
      if (ask.action == "submit") {
        auto status = driver.submit_claude_code(core, ask.code.value_or(""));
        if (!status) return failed_outcome(ask.id, status.error());
        work.login.with([&](CliLoginState& l) { l.claude_status = *status; });
        return done_outcome(ask.id);
      }
      driver.cancel_claude_login(core);
      return done_outcome(ask.id);
    }
    case LoginTool::github:
      if (ask.action == "start") return device_outcome(ask.id, driver.start_github_login(core));
      driver.cancel_github_login(core);
      return done_outcome(ask.id);
    case LoginTool::codex:
      if (ask.action == "start") return device_outcome(ask.id, driver.start_codex_login(core));
      driver.cancel_codex_login(core);
      return done_outcome(ask.id);
  }
  return done_outcome(ask.id);
}

// Why an ask cannot be taken up; none for one the tool knows.
std::optional<std::string> refused_ask(LoginTool tool, const LoginAsk& ask) {
  if (ask.action == "start" || ask.action == "cancel") return std::nullopt;
  if (tool == LoginTool::claude && ask.action == "submit") {
    if (ask.code && !ask.code->empty()) return std::nullopt;
    return "no code was given";
  }
  return "unknown login action";
}

void take_login_ask(ConnectorState& state, const std::shared_ptr<MachineWork>& work, LoginTool tool,
                    const LoginAsk& ask) {
  const std::string key = ask.id + "/" + ask.action;
  bool start = work->login.with([&](CliLoginState& l) {
    ToolLogin& t = tool_login(l, tool);
    if (l.login_busy || t.last_ask == key) return false;
    t.last_ask = key;
    if (auto refused = refused_ask(tool, ask)) {
      t.outcome = failed_outcome(ask.id, *refused);
      return false;
    }
    l.login_busy = true;
    return true;
  });
  if (!start) return;
  rt::submit_blocking([core = state.core, work, tool, ask] { login_body(core, work, tool, ask); });
}

// A device sign-in the user has not finished yet: has it ended?
void poll_device_login(ConnectorState& state, const std::shared_ptr<MachineWork>& work, LoginTool tool) {
  auto waiting = work->login.with([&](CliLoginState& l) -> std::optional<std::string> {
    const ToolLogin& t = tool_login(l, tool);
    if (l.login_busy || !t.outcome || t.outcome->kind != LoginOutcome::Kind::link) return std::nullopt;
    return t.outcome->id;
  });
  if (!waiting) return;
  auto outcome = tool == LoginTool::github ? work->driver.github_login_outcome(*state.core)
                                           : work->driver.codex_login_outcome(*state.core);
  using State = provider_admin::SignInOutcome::State;
  if (outcome.state == State::none) return;
  bool finish = work->login.with([&](CliLoginState& l) {
    ToolLogin& t = tool_login(l, tool);
    // The outcome changed meanwhile (a new ask was taken up): leave it.
    if (l.login_busy || !t.outcome || t.outcome->id != *waiting || t.outcome->kind != LoginOutcome::Kind::link)
      return false;
    if (outcome.state == State::failed) {
      t.outcome = failed_outcome(*waiting, outcome.message);
      return false;
    }
    l.login_busy = true;
    return true;
  });
  if (!finish) return;
  rt::submit_blocking([core = state.core, work, tool, id = *waiting] { login_done_body(core, work, tool, id); });
}

void start_machine_check(ConnectorState& state, const std::shared_ptr<MachineWork>& work) {
  int64_t now = state.clocks.wall();
  bool start = work->login.with([&](CliLoginState& l) {
    if (l.refreshing) return false;
    bool read = l.claude_status && l.github_status && l.codex_status;
    if (read && now - l.refreshed_at < machine_check_every_ms) return false;
    l.refreshing = true;
    return true;
  });
  if (!start) return;
  auto clock = state.clocks.wall;
  rt::submit_blocking([core = state.core, work, clock] { cli_login_refresh_body(core, work, clock ? clock() : now_unix_ms()); });
}

void choose_agent_engines(ConnectorState& state, const std::string& preferred) {
  auto rows = state.core->with_db([](sqlite::Database& db) { return load_connector_agents(db); });
  for (auto& row : rows) {
    if (row.revision < 1) continue;
    auto local = core::get_agent(*state.core, row.local_id);
    // Only between the two programs: an agent the service put on another provider keeps it.
    if (!local || local->provider == preferred || (local->provider != "claude" && local->provider != "codex")) continue;
    const std::string context = fmt::format("agent {} engine", row.remote_id);
    agent::AgentUpdate change;
    change.provider = preferred;
    auto updated = agent::apply_agent_update(state.core, local->id, change);
    if (!updated) {
      connector_warn(state, context, updated.error());
      continue;
    }
    if (preferred != "claude") continue;
    // The next hand-over sets the agent up again from its record.
    row.revision = std::max<int64_t>(row.revision - 1, 0);
    int64_t now = state.clocks.wall();
    auto saved = state.core->with_db([&](sqlite::Database& db) { return save_connector_agent(db, row, now); });
    if (!saved) connector_warn(state, context, saved.error().message);
  }
}

bool provider_has_active_run(core::Core& core, const std::string& provider) {
  auto n = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>(
        "SELECT COUNT(*) FROM tasks t JOIN agents a ON a.id = t.agent_id WHERE t.status = 'running' AND a.provider = ?1",
        provider);
  });
  return n && *n && **n > 0;
}

rt::Task<void> refresh_provider_models_task(core::CorePtr core, std::shared_ptr<MachineWork> work, std::string provider) {
  {
    auto loading = provider_admin::load_model_catalogue(*core, provider, false, std::chrono::seconds(5));
    (void)co_await std::move(loading);
  }
  work->models_refreshing.with([&](auto& set) { set.erase(provider); });
}

void refresh_stale_model_lists(ConnectorState& state, const std::shared_ptr<MachineWork>& work, const CliLoginState& login) {
  int64_t now = state.clocks.wall();
  const std::pair<const char*, bool> providers[] = {
      {"claude", login.claude_status->logged_in},
      {"codex", login.codex_status->signed_in},
  };
  for (const auto& [name, signed_in] : providers) {
    if (!signed_in) continue;
    const std::string provider = name;
    if (work->models_refreshing.with([&](auto& set) { return set.contains(provider); })) continue;
    if (provider_has_active_run(*state.core, provider)) continue;
    auto cached = state.core->with_db(
        [&](sqlite::Database& db) { return providers::read_provider_models_cache(db, provider); });
    if (cached && now - cached->second < model_cache_fresh_ms) continue;
    bool recent = work->models_tried.with([&](auto& tried) {
      auto it = tried.find(provider);
      if (it != tried.end() && now - it->second < model_refresh_every_ms) return true;
      tried[provider] = now;
      return false;
    });
    if (recent) continue;
    work->models_refreshing.with([&](auto& set) { set.insert(provider); });
    rt::spawn(refresh_provider_models_task(state.core, work, provider));
  }
}

}  // namespace

std::string login_failure_text(std::string_view message) {
  return pipeline::truncate_with_ellipsis(rt::redact_secrets(message), 299);
}

std::shared_ptr<MachineWork> machine_work(ConnectorState& state) {
  if (!state.machine) state.machine = std::make_shared<MachineWork>();
  return state.machine;
}

std::optional<std::string> preferred_engine(const CliLoginState& login) {
  if (!login.claude_status || !login.codex_status) return std::nullopt;
  return login.codex_status->signed_in && !login.claude_status->logged_in ? "codex" : "claude";
}

bool machine_work_waiting(const ConnectorState& state, bool include_failed_jobs) {
  const auto& work = state.machine;
  if (!work) return false;
  if (include_failed_jobs || !work->jobs_failing) {
    if (work->jobs_running.load() > 0) return true;
    if (work->job_results.with([](const auto& list) { return !list.empty(); })) return true;
  }
  if (!state.switches.machine_sync) return false;
  return work->login.with([](const CliLoginState& l) {
    auto waits = [](const ToolLogin& t) { return t.outcome && t.outcome->kind == LoginOutcome::Kind::link; };
    return l.refreshing || l.login_busy || waits(l.claude) || waits(l.github) || waits(l.codex);
  });
}

void cli_login_refresh_body(core::CorePtr core, std::shared_ptr<MachineWork> work, int64_t now_ms) {
  BusyFlagClear clear(work, &CliLoginState::refreshing);
  auto claude = work->driver.claude_login_state(*core);
  auto github = work->driver.github_login_status(*core);
  auto codex = work->driver.codex_login_status(*core);
  work->login.with([&](CliLoginState& l) {
    l.claude_status = std::move(claude);
    l.github_status = std::move(github);
    l.codex_status = std::move(codex);
    l.refreshed_at = now_ms;
  });
}

void login_body(core::CorePtr core, std::shared_ptr<MachineWork> work, LoginTool tool, LoginAsk ask) {
  BusyFlagClear clear(work, &CliLoginState::login_busy);
  LoginOutcome outcome;
  try {
    outcome = run_login_ask(*core, *work, tool, ask);
  } catch (...) {
    // The service still hears how its ask ended.
    outcome = failed_outcome(ask.id, rt::describe_exception(std::current_exception()));
  }
  work->login.with([&](CliLoginState& l) { tool_login(l, tool).outcome = std::move(outcome); });
}

void login_done_body(core::CorePtr core, std::shared_ptr<MachineWork> work, LoginTool tool, std::string ask_id) {
  BusyFlagClear clear(work, &CliLoginState::login_busy);
  if (tool == LoginTool::github) {
    auto status = work->driver.github_login_status(*core);
    work->login.with([&](CliLoginState& l) {
      l.github_status = std::move(status);
      l.github.outcome = done_outcome(ask_id);
    });
  } else {
    auto status = work->driver.codex_login_status(*core);
    work->login.with([&](CliLoginState& l) {
      l.codex_status = std::move(status);
      l.codex.outcome = done_outcome(ask_id);
    });
  }
}

void machine_step(ConnectorState& state, const SyncData& data) {
  if (!state.switches.machine_sync) return;
  auto work = machine_work(state);
  start_machine_check(state, work);
  if (data.claude_login) take_login_ask(state, work, LoginTool::claude, *data.claude_login);
  if (data.github_login) take_login_ask(state, work, LoginTool::github, *data.github_login);
  poll_device_login(state, work, LoginTool::github);
  if (data.codex_login) take_login_ask(state, work, LoginTool::codex, *data.codex_login);
  poll_device_login(state, work, LoginTool::codex);

  auto login = work->login.with([](const CliLoginState& l) { return l; });
  auto preferred = preferred_engine(login);
  if (!preferred) return;
  choose_agent_engines(state, *preferred);
  refresh_stale_model_lists(state, work, login);
}

}  // namespace pellakin::connector
