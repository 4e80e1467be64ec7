#include "engine/src/turn/integration_session.hpp"

#include "base/process/helper_runner.hpp"
#include "engine/src/vault/vault_rows.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/vault/github_access.hpp"
#include "engine/src/vault/github_device.hpp"
#include "engine/src/vault/run_secrets.hpp"

namespace pellakin::turn {

rt::Task<Result<IntegrationSession>> integration_session(const core::CorePtr& core, const agent::Agent& agent) {
  IntegrationSession session;
  if (agent.access == "readonly") co_return session;
  // The Composio tool-router check belongs here once the engine has a Composio client.
  vault::GitHubForRun github;
  github.enabled = agent.github && vault::access_allows_github(agent.access);
  if (!github.enabled && agent.vault_names.empty()) co_return session;

  github.device_signed_in = core->with_db([](sqlite::Database& db) {
    auto user = db::read_setting(db, vault::kGitHubDeviceUserKey);
    return user && *user && !(*user)->empty();
  });
  std::shared_ptr<core::SecretStore> store = vault::vault_store(*core);
  if (!store) store = std::make_shared<core::UnavailableSecretStore>("no secret store is configured");
  std::string child_path = core->child_path.snapshot();
  std::vector<std::string> names = agent.vault_names;
  auto read = [&]() { return vault::run_secrets_body(*store, names, github, child_path); };
  auto secrets = co_await rt::run_blocking(std::move(read));
  if (!secrets) co_return std::unexpected(secrets.error());
  session.warnings = std::move(secrets->notes);
  session.env = std::move(secrets->env);
  session.registered = std::move(secrets->registered);
  co_return session;
}

}  // namespace pellakin::turn
