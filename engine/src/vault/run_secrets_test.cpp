#include "engine/src/vault/run_secrets.hpp"

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/vault/github_device.hpp"
#include "engine/testing/vault_engine.hpp"
#include "engine/src/vault/vault_entries.hpp"

namespace pellakin::vault {
namespace {

using pellakin::testing::VaultEngine;
using Env = std::vector<std::pair<std::string, std::string>>;

TEST(RunSecrets, VariablesPerGrantWithHandedOverEntriesWinning) {
  VaultEngine e;
  auto& store = e.memory();
  store.values = {{"API_KEY", "plain-value"},        {"CV_0123ABCD_API_KEY", "scoped-value"},
                  {"CV_0123abcd_API_KEY", "lower"},  {"CV_0123ABCD_A", "single"},
                  {"SHORT", "abc"}};
  auto out = run_secrets_body(store, {"CV_0123ABCD_API_KEY", "API_KEY", "CV_0123abcd_API_KEY", "CV_0123ABCD_A", "SHORT"},
                              {}, e.core()->child_path.snapshot());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->env, (Env{{"PK_VAULT_CV_0123abcd_API_KEY", "lower"},
                           {"PK_VAULT_CV_0123ABCD_A", "single"},
                           {"PK_VAULT_SHORT", "abc"},
                           {"PK_VAULT_API_KEY", "scoped-value"}}));
  // Values under 4 bytes are handed out but not registered.
  EXPECT_EQ(out->registered, (std::vector<std::string>{"lower", "single", "scoped-value"}));
  EXPECT_TRUE(out->notes.empty());

  auto missing = run_secrets_body(store, {"API_KEY", "GONE"}, {}, "");
  EXPECT_EQ(missing.error(), "Vault entry is missing from the keychain: GONE");
}

TEST(RunSecrets, RegistrationKeepsTheLongestFirst) {
  auto before = rt::registered_secret_count();
  register_run_secrets({"abc", "4444", "666666"});
  EXPECT_EQ(rt::registered_secret_count(), before + 2);
  // The 6-byte value is replaced whole before its 4-byte head could be.
  register_run_secrets({"zzzz"});
  register_run_secrets({"zzzzyy"});
  EXPECT_EQ(rt::redact_secrets("zzzzyy"), "[REDACTED]");
}

TEST(RunSecrets, GitHubTokenFromTheSignInThenFromGh) {
  VaultEngine e;
  const auto path = e.core()->child_path.snapshot();
  auto none = run_secrets_body(e.memory(), {}, {true, false}, path);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->env.empty());
  EXPECT_EQ(none->notes, std::vector<std::string>{"GitHub is unavailable for this run: `gh auth token` gave nothing. "
                                                  "Run `gh auth login` in a terminal."});

  e.tool("gh", "#!/bin/sh\n[ \"$1 $2\" = 'auth token' ] && echo '  gho_from_gh_cli  '\n");
  auto from_gh = run_secrets_body(e.memory(), {}, {true, false}, path);
  EXPECT_EQ(from_gh->env, (Env{{"GH_TOKEN", "gho_from_gh_cli"}, {"GITHUB_TOKEN", "gho_from_gh_cli"}}));

  e.memory().values[std::string(kGitHubDeviceSecret)] = "gho_device_token";
  auto device = run_secrets_body(e.memory(), {}, {true, true}, path);
  EXPECT_EQ(device->env.front().second, "gho_device_token");
  // Without a recorded sign-in the stored token is not used, even if it is still there.
  auto signed_out = run_secrets_body(e.memory(), {}, {true, false}, path);
  EXPECT_EQ(signed_out->env.front().second, "gho_from_gh_cli");
}

// Grants decide what a run sees; the values reach the program's environment and whatever it
// prints of them is scrubbed before it is shown.
TEST(AgentRunSecrets, AnAgentSeesOnlyItsGrantsAndItsOutputIsRedacted) {
  VaultEngine e;
  e.add_agent("writer");
  e.add_agent("other");
  e.add_agent("reader", "readonly");
  e.add_entry("DEPLOY_KEY", "deploy-key-value-123");
  e.add_entry("OTHER_KEY", "other-key-value-456");
  e.grant("writer", "DEPLOY_KEY");
  e.grant("other", "OTHER_KEY");
  e.grant("reader", "OTHER_KEY");  // left from before the access changed

  auto secrets = agent_run_secrets(*e.core(), "writer");
  ASSERT_TRUE(secrets) << secrets.error();
  EXPECT_EQ(secrets->env, (Env{{"PK_VAULT_DEPLOY_KEY", "deploy-key-value-123"}}));

  process::Command program("/bin/sh");
  program.args({"-c", "echo \"deploy=$PK_VAULT_DEPLOY_KEY other=$PK_VAULT_OTHER_KEY\""});
  for (const auto& [name, value] : secrets->env) program.env(name, value);
  auto run = process::run(program);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "deploy=deploy-key-value-123 other=\n");
  EXPECT_EQ(rt::redact_secrets(run->out), "deploy=[REDACTED] other=\n");

  EXPECT_TRUE(agent_run_secrets(*e.core(), "reader")->env.empty());
  EXPECT_EQ(agent_run_secrets(*e.core(), "ghost").error(), "agent not found");

  // GitHub only with the switch on and edit or full access.
  e.tool("gh", "#!/bin/sh\necho gho_cli_token_1\n");
  e.exec("UPDATE agents SET github = 1");
  EXPECT_EQ(agent_run_secrets(*e.core(), "writer")->env.size(), 3u);
  EXPECT_TRUE(agent_run_secrets(*e.core(), "reader")->env.empty());
  e.exec("UPDATE agents SET access = 'ask' WHERE id = 'other'");
  EXPECT_EQ(agent_run_secrets(*e.core(), "other")->env, (Env{{"PK_VAULT_OTHER_KEY", "other-key-value-456"}}));

  // A vanished secret stops the run's preparation.
  e.memory().values.erase("DEPLOY_KEY");
  EXPECT_EQ(agent_run_secrets(*e.core(), "writer").error(), "Vault entry is missing from the keychain: DEPLOY_KEY");
}

}  // namespace
}  // namespace pellakin::vault
