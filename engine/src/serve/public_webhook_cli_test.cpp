#include "engine/src/serve/public_webhook_cli.hpp"

#include <gtest/gtest.h>

#include "engine/src/automation/public_webhook_settings.hpp"
#include "engine/src/tunnel/public_tunnel.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/testing/engine_db_test.hpp"
#include "engine/testing/memory_secret_store.hpp"

namespace pellakin::serve {
namespace {

class PublicWebhookCli : public testing::EngineDbTest {
 protected:
  // A usage refusal as "<usage> " and the line after the usage that says what was wrong.
  std::string run(const std::vector<std::string>& args) {
    auto out = webhooks_command(db, args);
    if (out) return *out;
    const std::string usage = std::string(public_webhook_usage) + "\n";
    return out.error().starts_with(usage) ? "<usage> " + out.error().substr(usage.size()) : "error: " + out.error();
  }
};

TEST_F(PublicWebhookCli, SwitchAndPortAreWhatTheNextStartReads) {
  EXPECT_EQ(run({"public", "on", "--port", "48700"}),
            "Public webhooks on (port 48700, host hooks.pellakin.invalid); this takes effect at the next start of "
            "`pellakin serve`.");
  auto s = automation::read_public_webhook_settings(db);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.port, 48700);
  // Off keeps the port for the next time it is switched on.
  EXPECT_EQ(run({"public", "off"}), "Public webhooks off; this takes effect at the next start of `pellakin serve`.");
  s = automation::read_public_webhook_settings(db);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.port, 48700);

  struct Case {
    std::vector<std::string> args;
    std::string out;
  } refused[] = {
      {{"public", "on", "--port", "80"}, "error: --port must be 1024 to 65535"},
      {{"public", "on", "--port=70000"}, "error: --port must be 1024 to 65535"},
      {{"public", "on", "--port", "5000", "--port", "5001"}, "<usage> --port is given more than once"},
      {{"public", "on", "--port"}, "<usage> --port needs a value"},
      {{"public", "maybe"}, "<usage> webhooks public takes on or off, not: maybe"},
      {{"public"}, "<usage> webhooks public needs on or off"},
      {{"private", "on"}, "<usage> webhooks takes public, not: private"},
      {{"public", "on", "now"}, "<usage> Unexpected word: now"},
      {{}, "<usage> webhooks needs public on or off"},
  };
  for (const auto& c : refused) EXPECT_EQ(run(c.args), c.out) << c.args.size();
  // Refusals wrote nothing.
  EXPECT_EQ(automation::read_public_webhook_settings(db).port, 48700);
}

TEST_F(PublicWebhookCli, TheTunnelTokenGoesTrimmedIntoTheStoreTheTunnelReads) {
  auto store = std::make_shared<testing::MemorySecretStore>();
  HostContext ctx;
  ctx.secrets = store;
  std::string input = "  eyJ-tunnel-token\n";
  ctx.read_stdin = [&](std::size_t) -> Result<std::string> { return input; };
  auto out = tunnel_token_command(db, ctx);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(store->values[std::string(tunnel::tunnel_token_name)], "eyJ-tunnel-token");
  EXPECT_EQ(testing::scalar(db, "SELECT source FROM vault_entries WHERE name = 'CLOUDFLARE_TUNNEL_TOKEN'"), "manual");

  input = " \n";
  auto blank = tunnel_token_command(db, ctx);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "No token on stdin");
  ctx.stdin_is_terminal = true;
  auto terminal = tunnel_token_command(db, ctx);
  ASSERT_FALSE(terminal);
  EXPECT_EQ(terminal.error(), "Stdin is a terminal: pipe the token in");
  EXPECT_EQ(store->values[std::string(tunnel::tunnel_token_name)], "eyJ-tunnel-token");
}

}  // namespace
}  // namespace pellakin::serve
