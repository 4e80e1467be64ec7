#include "engine/src/remote/remote_settings.hpp"

#include <gtest/gtest.h>

#include "engine/src/db/settings.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::remote {
namespace {

using pellakin::testing::TestEngine;

TEST(HostNameRule, NormalisesOrRefuses) {
  EXPECT_EQ(normalize_host_name("  Box.EXAMPLE  "), "box.example");
  EXPECT_EQ(normalize_host_name("box.example:65535"), "box.example:65535");
  EXPECT_EQ(normalize_host_name("a.example."), "a.example.");
  EXPECT_EQ(normalize_host_name("a-.example"), "a-.example");
  for (const char* bad : {"box.example:0", "box.example:", "box.example:123456", "-a.example", ".a.example",
                          "a..example", "a_b.example", "[::1]", "", "caf\xC3\xA9.example"}) {
    auto r = normalize_host_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Not a host name: " + std::string(bad));
  }
  std::string long_bad(80, 'x');
  long_bad[70] = '_';
  EXPECT_EQ(normalize_host_name(long_bad).error(), "Not a host name: " + long_bad.substr(0, 60));
}

TEST(RemoteOptions, SaveChecksTheWholeListFirst) {
  TestEngine e;
  auto& db = e.db();
  auto saved = save_remote_options(db, true, std::vector<std::string>{"B.example", "b.example"});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->allowed_hosts, std::vector<std::string>{"b.example"});
  EXPECT_TRUE(saved->allow_computer);
  EXPECT_EQ(e.scalar("SELECT value FROM settings WHERE key = 'remote.allowed_hosts'"), R"(["b.example"])");

  std::vector<std::string> many;
  for (int i = 0; i < 21; ++i) many.push_back("h" + std::to_string(i) + ".example");
  EXPECT_EQ(save_remote_options(db, false, many).error(), "At most 20 allowed addresses");
  EXPECT_EQ(save_remote_options(db, false, std::vector<std::string>{"ok.example", "bad_name"}).error(),
            "Not a host name: bad_name");
  auto after = read_remote_options(db);
  EXPECT_EQ(after->allowed_hosts, std::vector<std::string>{"b.example"});  // nothing written
  EXPECT_TRUE(after->allow_computer);
}

TEST(RemoteOptions, AddMovesToTheFrontWithinTwentyHosts) {
  TestEngine e;
  auto& db = e.db();
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("h" + std::to_string(i) + ".example");
  ASSERT_TRUE(save_remote_options(db, std::nullopt, twenty));
  auto moved = add_allowed_host(db, "H5.example");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->allowed_hosts.front(), "h5.example");
  EXPECT_EQ(moved->allowed_hosts.size(), 20u);
  EXPECT_EQ(add_allowed_host(db, "new.example").error(),
            "At most 20 allowed addresses: remove one in Settings > Remote, then try again");
}

TEST(RemoteOptions, UnreadableValuesReadAsDefaults) {
  TestEngine e;
  auto& db = e.db();
  ASSERT_TRUE(db::put_setting(db, key_allow_computer, "true"));
  ASSERT_TRUE(db::put_setting(db, key_allowed_hosts, "{not json"));
  auto o = read_remote_options(db);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->allow_computer);
  EXPECT_TRUE(o->allowed_hosts.empty());
}

TEST(RemoteSettings, ListenPortSavedTunnelAndTailscaleChoice) {
  TestEngine e;
  auto& db = e.db();
  struct Case {
    const char* value;
    std::optional<uint16_t> port;
  } listens[] = {{"127.0.0.1:8787", 8787}, {"[::1]:9000", 9000}, {"127.0.0.1:0", std::nullopt},
                 {"localhost:80", std::nullopt}, {"::1:80", std::nullopt}, {"1.2.3.4", std::nullopt}};
  for (const auto& c : listens) {
    ASSERT_TRUE(db::put_setting(db, key_listen, c.value));
    EXPECT_EQ(remote_listen_port(db), c.port) << c.value;
  }

  ASSERT_TRUE(db::put_setting(db, key_tunnel, R"(["https://q.example",42,"/bin/cf"])"));
  auto t = read_saved_tunnel(db);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->url, "https://q.example");
  EXPECT_EQ(t->pid, 42);
  ASSERT_TRUE(db::put_setting(db, key_tunnel, R"({"url":"https://a","url":"https://b"})"));
  EXPECT_FALSE(read_saved_tunnel(db));

  ASSERT_TRUE(db::put_setting(db, key_allowed_hosts, R"(["a.example","q.example"])"));
  forget_quick_link_tunnel(db, "q.example");
  EXPECT_EQ(read_remote_options(db)->allowed_hosts, std::vector<std::string>{"a.example"});
  EXPECT_EQ(e.scalar("SELECT count(*) FROM settings WHERE key = 'remote.tunnel'"), "0");

  EXPECT_EQ(tailscale_choice_json({}), R"({"enabled":false,"port":null,"url":null})");
  ASSERT_TRUE(save_tailscale_choice(db, {true, 8443, "https://mac.ts.net"}));
  auto c = read_tailscale_choice(db);
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.port, 8443);
  EXPECT_EQ(c.url, "https://mac.ts.net");
  ASSERT_TRUE(db::put_setting(db, key_tailscale, R"({"enabled":true,"port":70000})"));
  EXPECT_FALSE(read_tailscale_choice(db).enabled);
}

}  // namespace
}  // namespace pellakin::remote
