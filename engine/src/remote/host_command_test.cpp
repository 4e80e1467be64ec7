#include "engine/src/remote/host_command.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/src/db/settings.hpp"
#include "engine/src/remote/devices.hpp"
#include "engine/src/remote/remote_settings.hpp"
#include "engine/src/rt/usage_reason.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::remote {
namespace {

using pellakin::testing::TestEngine;
using Args = std::vector<std::string>;

// The general usage, and a line that names the word to change.
TEST(HostCommand, MalformedCommandLinesGiveTheGeneralUsageAndWhatWasWrong) {
  TestEngine e;
  const struct {
    const char* action;
    Args args;
    const char* why;
  } bad[] = {
      {"revoke", {}, "revoke needs a device's id (`pellakin serve devices` lists them)"},
      {"revoke", {"a", "b"}, "Unexpected word: b"},
      {"devices", {"x"}, "Unexpected word: x"},
      {"pair", {"--bogus"}, "Unknown option: --bogus"},
      {"computer", {"id", "yes"}, "computer takes on or off, not: yes"},
      {"computer", {"id"}, "computer needs a device's id and on or off"},
      {"allow-computer", {"ON"}, "allow-computer takes on or off, not: ON"},
      {"allow-computer", {}, "allow-computer needs on or off"},
      {"tailscale", {}, "tailscale needs status, on, off or url"},
      {"tailscale", {"what"}, "tailscale takes status, on, off or url, not: what"},
      {"tailscale", {"status", "now"}, "Unexpected word: now"},
      {"tailscale", {"on", "--port"}, "--port needs a value"},
      {"tailscale", {"on", "--prot", "8"}, "Unknown option: --prot"},
      {"tailscale", {"on", "--port", "8", "x"}, "Unexpected word: x"},
      {"tailscale", {"on", "--port=8", "x"}, "Unexpected word: x"},
      {"tunnel", {}, "tunnel needs status, on, off or url"},
      {"tunnel", {"start"}, "tunnel takes status, on, off or url, not: start"},
      {"tunnel", {"on", "now"}, "Unexpected word: now"},
      {"nonsense", {}, "Unknown action: nonsense"},
  };
  for (const auto& [action, args, why] : bad) {
    auto r = remote_host_command(e.db(), action, args);
    ASSERT_FALSE(r) << action;
    EXPECT_EQ(r.error(), std::string(remote_usage_refusal) + "\n" + why) << action;
    EXPECT_EQ(rt::usage_reason(r.error(), remote_usage_refusal), std::optional<std::string_view>(why)) << action;
  }
}

TEST(HostCommand, PairShowsTheCodeTheAddressAndOnlyRealLinks) {
  TestEngine e;
  auto text = remote_host_command(e.db(), "pair", {});
  ASSERT_TRUE(text) << text.error();
  ASSERT_TRUE(text->starts_with("Pairing code: "));
  std::string code = text->substr(14, 6);
  EXPECT_NE(text->find("\nServer address: http://127.0.0.1:47821\nValid until "), std::string::npos) << *text;
  EXPECT_TRUE(text->ends_with(" UTC (10 minutes, one use). Enter both in Pellakin on the other device: Add server."));
  auto paired = remote_pair(e.db(), code, "Phone");  // the printed code pairs
  ASSERT_TRUE(paired && std::holds_alternative<Paired>(*paired));

  ASSERT_TRUE(db::put_setting(e.db(), key_listen, "0.0.0.0:8787"));
  EXPECT_NE(remote_host_command(e.db(), "pair", {})->find("Server address: http://0.0.0.0:8787\n"), std::string::npos);
  ASSERT_TRUE(save_remote_options(e.db(), std::nullopt, Args{"mac.example", "b.example"}));
  ASSERT_TRUE(save_tailscale_choice(e.db(), {false, std::nullopt, "https://mac.ts.net"}));
  auto with_hosts = remote_host_command(e.db(), "pair", {});
  EXPECT_NE(with_hosts->find("Server address: https://mac.example\n"), std::string::npos);
  EXPECT_EQ(with_hosts->find("Pairing link"), std::string::npos);

  ASSERT_TRUE(save_tailscale_choice(e.db(), {true, std::nullopt, "https://mac.ts.net"}));
  TunnelHooks hooks;
  hooks.running_quick_link = [](sqlite::Database&) { return std::optional<std::string>("https://q.example"); };
  auto linked = remote_host_command(e.db(), "pair", {}, hooks);
  std::string c2 = linked->substr(14, 6);
  EXPECT_TRUE(linked->ends_with("\nPairing link: https://mac.ts.net/#pair=" + c2 +
                                "\nPairing link (quick link): https://q.example/#pair=" + c2));
}

TEST(HostCommand, DevicesRevokeAndComputer) {
  TestEngine e;
  EXPECT_EQ(*remote_host_command(e.db(), "devices", {}), "No paired devices.");
  auto code = start_pairing(e.db());
  auto paired = std::get<Paired>(*remote_pair(e.db(), code->code, "Phone"));
  const std::string& id = paired.device_id;
  EXPECT_EQ(*remote_host_command(e.db(), "computer", {id, "on"}), "Computer use for " + id + ": on.");
  auto list = remote_host_command(e.db(), "devices", {});
  EXPECT_TRUE(list->starts_with("ID\tNAME\tPAIRED\tLAST SEEN\tCOMPUTER USE\n" + id + "\tPhone\t")) << *list;
  EXPECT_TRUE(list->ends_with(" UTC\tnever\ton"));
  EXPECT_EQ(*remote_host_command(e.db(), "revoke", {id}), "Revoked " + id + ".");
  // With where the ids are listed.
  EXPECT_EQ(remote_host_command(e.db(), "revoke", {id}).error(), "Unknown device\n`pellakin serve devices` lists them.");
  EXPECT_EQ(remote_host_command(e.db(), "computer", {id, "off"}).error(),
            "Unknown device\n`pellakin serve devices` lists them.");
}

TEST(HostCommand, HostsAndComputerPermission) {
  TestEngine e;
  EXPECT_EQ(*remote_host_command(e.db(), "hosts", {}), "Allowed hosts: none (only localhost and the bind address).");
  EXPECT_EQ(*remote_host_command(e.db(), "hosts", {"Box.Example", "box.example", "b.example:8443"}),
            "Allowed hosts: box.example, b.example:8443");
  EXPECT_EQ(remote_host_command(e.db(), "hosts", {"bad_host"}).error(), "Not a host name: bad_host");
  EXPECT_EQ(*remote_host_command(e.db(), "allow-computer", {"on"}), "Remote computer use: on.");
  EXPECT_EQ(*remote_host_command(e.db(), "hosts", {"--clear"}), "Allowed hosts: none (only localhost and the bind address).");
  EXPECT_TRUE(read_remote_options(e.db())->allow_computer);  // untouched by the hosts change
  EXPECT_EQ(*remote_host_command(e.db(), "allow-computer", {"off"}), "Remote computer use: off.");
}

TEST(HostCommand, TailscalePortsReachTheTailscaleOperation) {
  TestEngine e;
  std::vector<std::pair<std::string, std::optional<uint16_t>>> calls;
  TunnelHooks hooks;
  hooks.tailscale = [&](sqlite::Database&, std::string_view action, std::optional<uint16_t> port) -> Result<std::string> {
    calls.emplace_back(std::string(action), port);
    return std::string("done");
  };
  EXPECT_EQ(*remote_host_command(e.db(), "tailscale", {"on", "--port", "+8080"}, hooks), "done");
  EXPECT_EQ(*remote_host_command(e.db(), "tailscale", {"on", "--port=9000"}, hooks), "done");
  EXPECT_EQ(*remote_host_command(e.db(), "tailscale", {"on"}, hooks), "done");
  ASSERT_TRUE(db::put_setting(e.db(), key_listen, "127.0.0.1:8787"));
  EXPECT_EQ(*remote_host_command(e.db(), "tailscale", {"on"}, hooks), "done");
  EXPECT_EQ(*remote_host_command(e.db(), "tailscale", {"status"}, hooks), "done");
  using Call = std::pair<std::string, std::optional<uint16_t>>;
  EXPECT_EQ(calls, (std::vector<Call>{{"on", 8080}, {"on", 9000}, {"on", 47821}, {"on", 8787}, {"status", std::nullopt}}));
  for (Args bad : {Args{"on", "--port", "0"}, Args{"on", "--port="}, Args{"on", "--port", "70000"}}) {
    EXPECT_EQ(remote_host_command(e.db(), "tailscale", bad, hooks).error(), "--port must be 1 to 65535");
  }
  EXPECT_EQ(calls.size(), 5u);  // refused ports never reach Tailscale
  EXPECT_EQ(remote_host_command(e.db(), "tailscale", {"status"}).error(), "Tailscale access is not built yet");
}

TEST(HostCommand, TunnelWithoutAQuickLink) {
  TestEngine e;
  EXPECT_EQ(*remote_host_command(e.db(), "tunnel", {"status"}), "Quick link: off");
  EXPECT_EQ(remote_host_command(e.db(), "tunnel", {"url"}).error(),
            "The quick link is off\nIt runs with the server: start `pellakin serve --tunnel`.");
  EXPECT_EQ(*remote_host_command(e.db(), "tunnel", {"off"}), "Quick link: off");
  auto program = e.dir().write("tools/cloudflared", "#!/bin/sh\n", 0755);
  EXPECT_EQ(*remote_host_command(e.db(), "tunnel", {"on"}),
            "cloudflared: " + program.string() +
                "\nA quick link lives as long as the server: run `pellakin serve --tunnel` and keep it running");
  TunnelHooks hooks;
  hooks.running_quick_link = [](sqlite::Database&) { return std::optional<std::string>("https://q.example"); };
  bool stopped = false;
  hooks.stop_quick_link = [&](sqlite::Database&) { stopped = true; };
  EXPECT_EQ(*remote_host_command(e.db(), "tunnel", {"status"}, hooks), "Quick link: running\nURL: https://q.example");
  EXPECT_EQ(*remote_host_command(e.db(), "tunnel", {"off"}, hooks), "Quick link https://q.example: off");
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace pellakin::remote
