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

}  // namespace
}  // namespace pellakin::vault
