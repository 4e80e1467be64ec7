#include "engine/src/turn/claude/turn_git_relay.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/coding_git/workspace_sync.hpp"
#include "engine/src/connector/run_folder_grants.hpp"
#include "engine/src/core/user_programs.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/sandbox/deploy_rules.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/turn/launch/coding_folder.hpp"
#include "engine/src/turn/launch/github_access.hpp"
#include "engine/src/workspace/deploy_jobs.hpp"

namespace pellakin::turn {

namespace {

void post_relay_notice(core::Core& core, const run::Task& task, std::string_view reason) {
  chat::post_agent_message(core, task.agent_id, task.thread_id, "system",
                           fmt::format(fmt::runtime(git_push_unavailable), reason));
}

std::string not_signed_in_reason() {
  if (github_sign_in_configured()) {
    return "This computer is not signed in to GitHub. The owner signs in at the computer: in the Corvessa desktop app, "
           "menu bar icon, \"Deploy command of a project folder…\", \"Sign in to GitHub\" (or `gh auth login` in a "
           "terminal).";
  }
  return "this computer is not signed in to GitHub. The owner signs in at the computer: `gh auth login` in a "
         "terminal, or the GitHub sign-in on the computer's card in Corvessa.";
}

}  // namespace

std::shared_ptr<const workspace::DeployContext> deploy_gate_context(
    bool may_deploy, core::Core& core, const run::Task& task, const agent::Agent& agent, std::string branch,
    std::shared_ptr<coding_git::PushedCommitCell> pushed, std::vector<std::string> allowed_roots,
    workspace::DeployClock::time_point started) {
  if (!may_deploy) return nullptr;
  auto context = std::make_shared<workspace::DeployContext>();
  context->data_dir = core.data_dir.string();
  context->project_dir = sandbox::canonicalize_lenient(agent.workspace);
  context->branch = std::move(branch);
  if (auto roots = agent_writable_roots(core)) context->run_places = std::move(*roots);
  else context->run_places_unread = roots.error();
  context->run_places.push_back(context->project_dir);
  context->allowed_roots = std::move(allowed_roots);
  context->run_started = started;
  context->run_pushed_commit = std::move(pushed);
  context->task_id = task.id;
  return context;
}

rt::Task<std::unique_ptr<coding_git::GitRelay>> turn_git_relay(core::CorePtr core, agent::Agent agent, run::Task task) {
  std::unique_ptr<coding_git::GitRelay> none;
  // The turn's start for its deploys: a command stored from now on is not this run's.
  const auto turn_started = workspace::DeployClock::now();
  auto grant = connector::run_folder_grant(*core, task.id);
  if (!grant || !grant->push) co_return none;
  auto wall = approvals::coding_wall_verdict(*core, agent, false);
  if (wall.outcome != approvals::WallOutcome::walled || !sandbox::opens_computer(wall.mode)) co_return none;
  if (!grant->repo) co_return none;
  auto folder = dev_folder_path_checked(*core, grant->folder_id);
  if (!folder || agent.workspace.empty() || !sandbox::same_path(*folder, agent.workspace)) co_return none;

  const std::string expected = text::ascii_lower(fmt::format("https://{}/{}", github_host, *grant->repo));
  // Only a relayed turn needs them; most turns end above without reading deploy.json.
  auto allowed_roots = sandbox::deploy_allowed_roots(core->data_dir.string());
  auto origin = co_await coding_git::workspace_git_dir(agent.workspace);
  std::optional<std::string> actual;
  if (origin) actual = github_repo_url(*origin);
  if (!actual || text::ascii_lower(*actual) != expected) {
    post_relay_notice(*core, task, fmt::format("this folder's origin is not {}/{}.", github_host, *grant->repo));
    co_return none;
  }

  const std::string search_path = core::user_program_path(*core);
  auto store = core->vault.with([](auto& held) { return held; });
  auto looking = rt::run_blocking([store, search_path] { return github_token(store.get(), search_path); });
  auto token = co_await std::move(looking);
  if (!token || !*token) {
    post_relay_notice(*core, task, not_signed_in_reason());
    co_return none;
  }

  coding_git::GitRelaySetup setup;
  setup.data_dir = core->data_dir;
  setup.workspace = agent.workspace;
  setup.repo_slug = *grant->repo;
  setup.branch = grant->branch;
  setup.token = **token;
  setup.upstream_base = fmt::format("https://{}", github_host);
  // The system's own programs: the relay's curl holds the token and its git judges pushes.
  setup.git_program = coding_git::root_tool_program("git").value_or("/usr/bin/git");
  setup.curl_program = default_curl_program(coding_git::root_tool_program("curl"));
  // The deploy link: the service's Dev agent, on a run the service let deploy.
  setup.shared_pushed_commit = workspace::relay_run_pushed_commit(core->data_dir.string(), task.id);
  setup.run_pushed_commit = std::make_shared<coding_git::PushedCommitCell>();
  auto deploy = deploy_gate_context(grant->deploy && wall.connector_class == approvals::ConnectorAgentClass::coding,
                                    *core, task, agent, grant->branch, setup.run_pushed_commit,
                                    std::move(allowed_roots), turn_started);
  if (deploy) setup.deploy = workspace::deploy_callback(deploy);
  auto preparing = coding_git::prepare_git_relay(std::move(setup));
  auto relay = co_await std::move(preparing);
  if (!relay) {
    post_relay_notice(*core, task, relay.error());
    co_return none;
  }
  // The header the relay sends upstream holds the token: it never shows in a log or a message.
  rt::register_secrets((*relay)->config().authorization);
  co_return std::move(*relay);
}

}  // namespace pellakin::turn
