#include "engine/src/turn/launch/integration_session.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process/helper_runner.hpp"
#include "engine/src/vault/vault_rows.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/vault/github_access.hpp"
#include "engine/src/vault/github_device.hpp"
#include "engine/src/core/user_programs.hpp"
#include "engine/src/vault/run_secrets.hpp"
#include "engine/src/vault/composio_client.hpp"
#include "engine/src/vault/composio_session.hpp"

namespace pellakin::turn {
namespace {

// Brings the agent's tool-router session up to date before the run; the run goes on without
// Composio when that fails, with a note saying why.
rt::Task<void> refresh_composio_session(core::CorePtr core, const agent::Agent& agent, IntegrationSession& session) {
  if (!agent::claude_can_write(agent) || !vault::composio_enabled(*core)) co_return;
  vault::AgentConfig config = vault::composio_agent_session(*core, agent.id);
  if (config.tools.empty()) co_return;
  auto key_task = vault::composio_key(core);
  auto key = co_await std::move(key_task);
  if (!key) {
    session.warnings.push_back(fmt::format("Composio is off for this run: {}", key.error()));
    co_return;
  }
  bool make = true;
  if (config.session_id && config.session_for == vault::tools_signature(config.tools)) {
    make = false;
    auto checked_task = vault::composio_curl(core, *key, "GET", "/tool_router/session/" + *config.session_id,
                                                 std::nullopt);
    auto checked = co_await std::move(checked_task);
    if (!checked) {
      session.warnings.push_back(fmt::format("Composio could not be checked: {}", checked.error()));
    } else if (checked->status == 401 || checked->status == 404) {
      make = true;
    } else if (checked->status >= 200 && checked->status <= 299) {
      Json body = vault::parse_json_or_null(checked->body);
      // Without a usable address the one on record stays.
      if (auto url = vault::https_url_or_none(vault::json_pointer_text(body, "/mcp/url"))) config.mcp_url = url;
      if (body.is_object() && body.contains("config_version") && body["config_version"].is_number_integer() &&
          !(body["config_version"].is_number_unsigned() && body["config_version"].get<uint64_t>() > INT64_MAX)) {
        config.config_version = body["config_version"].get<int64_t>();
      }
      config.error.reset();
    } else {
      session.warnings.push_back(
          fmt::format("Composio could not be checked: {}", vault::composio_error_text(*checked, *key)));
    }
  }
  if (make) {
    auto made_task = vault::composio_session(core, *key, config);
    auto made = co_await std::move(made_task);
    if (!made) {
      config.error = made.error();
      session.warnings.push_back(fmt::format("Composio is off for this run: {}", made.error()));
    }
  }
  // Saved only when the user did not change the tools meanwhile.
  vault::AgentConfig stored = vault::composio_agent_session(*core, agent.id);
  if (vault::tools_signature(stored.tools) == vault::tools_signature(config.tools)) {
    stored.session_id = config.session_id;
    stored.mcp_url = config.mcp_url;
    stored.session_for = config.session_for;
    stored.config_version = config.config_version;
    stored.error = config.error;
    (void)vault::save_composio_session(*core, agent.id, stored);
  }
  std::vector<std::string> secrets{*key};
  if (config.mcp_url) secrets.push_back(*config.mcp_url);
  auto registered = vault::register_run_secrets(secrets);
  session.registered.insert(session.registered.end(), registered.begin(), registered.end());
}

}  // namespace

rt::Task<Result<IntegrationSession>> integration_session(const core::CorePtr& core, const agent::Agent& agent) {
  IntegrationSession session;
  if (agent.access == "readonly") co_return session;
  auto composio_task = refresh_composio_session(core, agent, session);
  co_await std::move(composio_task);
  vault::GitHubForRun github;
  github.enabled = agent.github && vault::access_allows_github(agent.access);
  if (!github.enabled && agent.vault_names.empty()) co_return session;

  github.device_signed_in = core->with_db([](sqlite::Database& db) {
    auto user = db::read_setting(db, vault::kGitHubDeviceUserKey);
    return user && *user && !(*user)->empty();
  });
  std::shared_ptr<core::SecretStore> store = vault::vault_store(*core);
  if (!store) store = std::make_shared<core::UnavailableSecretStore>("no secret store is configured");
  std::string gh_path = core::user_program_path(*core);
  std::vector<std::string> names = agent.vault_names;
  auto read = [&]() { return vault::run_secrets_body(*store, names, github, gh_path); };
  auto secrets = co_await rt::run_blocking(std::move(read));
  if (!secrets) co_return std::unexpected(secrets.error());
  session.warnings = std::move(secrets->notes);
  session.env = std::move(secrets->env);
  session.registered = std::move(secrets->registered);
  co_return session;
}

}  // namespace pellakin::turn
