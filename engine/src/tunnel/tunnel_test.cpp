#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "engine/src/db/settings.hpp"
#include "engine/src/remote/remote_settings.hpp"
#include "engine/src/tunnel/child_output.hpp"
#include "engine/src/pipeline/stale_child.hpp"
#include "engine/src/tunnel/pid_file.hpp"
#include "engine/src/automation/server_state.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/tunnel/public_tunnel.hpp"
#include "engine/src/tunnel/quick_link.hpp"
#include "engine/testing/memory_secret_store.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::tunnel {
namespace {

using pellakin::testing::TestEngine;

TEST(ChildOutput, LinesAreCleanedAndTheLastOnesSummed) {
  EXPECT_EQ(clean_output_line("\x1b[90m2026\x1b[0m INF \x1b(Bready\x07  "), "2026 INF (Bready");
  EXPECT_EQ(clean_output_line("\x1b[1m\x1b[0m  "), "");
  EXPECT_EQ(clean_output_line("caf\xC3\xA9\xC2\x85!"), "caf\xC3\xA9!");
  EXPECT_EQ(clean_output_line(std::string(300, 'x')), std::string(200, 'x'));
  OutputRing ring;
  EXPECT_EQ(ring.summary(), "no output");
  for (int i = 1; i <= 14; ++i) ring.push("l" + std::to_string(i));
  EXPECT_EQ(ring.summary(), "l11 | l12 | l13 | l14");
}

// A copy of the scripted cloudflared, started the way the engine starts it.
class FakeCloudflared : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder());
    std::filesystem::copy_file(PK_FAKE_CLOUDFLARED, program());
  }
  std::filesystem::path folder() const { return engine.dir().path() / "cf"; }
  std::filesystem::path program() const { return folder() / "cloudflared"; }
  process::Child start() {
    process::Command command(program().string());
    command.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
    return command.spawn().value();
  }
  // Whether the child ended (it is reaped then), waiting up to the guard.
  static bool ended(process::Child& child) {
    for (int i = 0; i < 600; ++i) {
      auto done = child.try_wait();
      if (!done || *done) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  static int count_lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  TestEngine engine;
};

TEST_F(FakeCloudflared, PidFileKillsOnlyTheSameProgram) {
  auto child = start();
  auto file = folder() / "x.pid";
  write_pid_file(file, child.pid(), (folder() / "." / "cloudflared").string());
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, std::to_string(child.pid()) + "\n" + program().string() + "\n");

  EXPECT_TRUE(runs_same_program(child.pid(), program().string()));
  write_pid_file(file, child.pid(), "/bin/sleep");
  pipeline::read_pid_file(file);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(child.try_wait().value(), std::nullopt) << "another program's pid is left alone";

  write_pid_file(file, child.pid(), program().string());
  pipeline::read_pid_file(file);
  EXPECT_TRUE(ended(child));
}

TEST_F(FakeCloudflared, LeftoversOfAnEarlierEngineAreCleared) {
  auto child = start();
  auto& db = engine.db();
  ASSERT_TRUE(db::put_setting(db, remote::key_tunnel,
                              R"({"url":"https://old-one.trycloudflare.com","pid":)" + std::to_string(child.pid()) +
                                  R"(,"exe":")" + program().string() + R"("})"));
  EXPECT_EQ(running_quick_link_address(db), "https://old-one.trycloudflare.com");
  ASSERT_TRUE(remote::save_remote_options(
      db, std::nullopt, std::vector<std::string>{"old-one.trycloudflare.com", "keep.example", "x.trycloudflare.com:8443"}));
  clear_quick_link_leftovers(engine.dir().path(), db);
  EXPECT_TRUE(ended(child));
  EXPECT_EQ(engine.setting("remote.tunnel"), std::nullopt);
  EXPECT_EQ(remote::read_remote_options(db)->allowed_hosts,
            (std::vector<std::string>{"keep.example", "x.trycloudflare.com:8443"}));
}

TEST_F(FakeCloudflared, NoAddressInTimeEndsTheChild) {
  std::ofstream(folder() / "mode") << "silent";
  ASSERT_EQ(::setenv("PELLAKIN_CLOUDFLARED_BIN", program().c_str(), 1), 0);
  ASSERT_TRUE(db::put_setting(engine.db(), remote::key_listen, "127.0.0.1:9"));
  auto data = engine.dir().path() / "quick";
  std::filesystem::create_directories(data);
  auto context = std::make_shared<QuickLinkContext>(data, engine.core());
  // Long enough for the fake's first line to be read on a loaded machine.
  context->wait = std::chrono::milliseconds(2000);
  std::string text = quick_link_start(context);
  ::unsetenv("PELLAKIN_CLOUDFLARED_BIN");
  EXPECT_TRUE(text.starts_with("Quick link not available: cloudflared did not give an address within 2 seconds (is the "
                               "internet reachable?). Last output: "))
      << text;
  EXPECT_NE(text.find("INF Requesting new quick Tunnel on https://api.trycloudflare.com..."), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(data / "tunnel.pid"));
  std::lock_guard guard(context->lock);
  EXPECT_EQ(context->state.status, QuickLinkStatus::failed);
  EXPECT_FALSE(context->state.child);
}

TEST_F(FakeCloudflared, ASecondStartKeepsTheLiveLinkAndStopForgetsIt) {
  ASSERT_EQ(::setenv("PELLAKIN_CLOUDFLARED_BIN", program().c_str(), 1), 0);
  ASSERT_TRUE(db::put_setting(engine.db(), remote::key_listen, "127.0.0.1:9"));
  auto data = engine.dir().path() / "quick";
  std::filesystem::create_directories(data);
  auto context = std::make_shared<QuickLinkContext>(data, engine.core());
  const std::string url = "https://calm-river-42.trycloudflare.com";
  std::string first = quick_link_start(context);
  std::string second = quick_link_start(context);
  ::unsetenv("PELLAKIN_CLOUDFLARED_BIN");
  EXPECT_TRUE(first.starts_with("Quick link: " + url + "\n")) << first;
  EXPECT_TRUE(second.starts_with("Quick link: " + url + "\n")) << second;
  EXPECT_TRUE(context->ready());
  EXPECT_EQ(engine.locked([](sqlite::Database& db) { return running_quick_link_address(db); }), url);
  EXPECT_EQ(count_lines(folder() / "calls"), 1) << "one cloudflared for both starts";

  stop_quick_link(*context);
  EXPECT_FALSE(context->ready());
  EXPECT_EQ(engine.setting("remote.tunnel"), std::nullopt);
  EXPECT_EQ(remote::read_remote_options(engine.db())->allowed_hosts, std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(data / "tunnel.pid"));
}

TEST(TunnelBackoff, DoublesUpToTheCap) {
  std::vector<long> seconds;
  for (uint32_t attempt = 0; attempt < 10; ++attempt)
    seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(
                          tunnel_restart_delay(std::chrono::seconds(2), std::chrono::seconds(300), attempt))
                          .count());
  EXPECT_EQ(seconds, (std::vector<long>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
  EXPECT_EQ(tunnel_restart_delay(std::chrono::seconds(2), std::chrono::seconds(300), UINT32_MAX).count(), 300'000);
}

class NamedTunnel : public FakeCloudflared {
 protected:
  void SetUp() override {
    FakeCloudflared::SetUp();
    store = std::make_shared<pellakin::testing::MemorySecretStore>();
    engine.core()->vault.with([&](auto& s) { s = store; });
    state = std::make_shared<automation::AutomationServerState>(engine.core());
    state->cloudflared_path = program();
  }
  void TearDown() override { stop_public_tunnel(*state); }
  std::filesystem::path data() const { return engine.core()->data_dir; }
  // The tunnel record once `ok` holds for it, waiting up to the guard.
  template <class F>
  bool wait_for(F ok) {
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard guard(state->tunnel_mutex);
        if (ok(state->tunnel)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  pid_t pid_in_file() {
    std::ifstream in(data() / "public-tunnel.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  std::shared_ptr<pellakin::testing::MemorySecretStore> store;
  std::shared_ptr<automation::AutomationServerState> state;
};

TEST_F(NamedTunnel, NoTokenIsAnError) {
  named_tunnel_start(state);
  std::lock_guard guard(state->tunnel_mutex);
  EXPECT_EQ(state->tunnel.state, "error");
  EXPECT_EQ(state->tunnel.last_message,
            "No tunnel token yet: paste the token of your Cloudflare tunnel (Zero Trust > Networks > Tunnels)");
  EXPECT_FALSE(std::filesystem::exists(folder() / "calls"));
}

TEST_F(NamedTunnel, ConnectsRestartsAfterAKillAndStopsClean) {
  // A cloudflared an earlier engine left, still named in the pid file.
  auto leftover = start();
  write_pid_file(data() / "public-tunnel.pid", leftover.pid(), program().string());
  ASSERT_TRUE(store->set(std::string(tunnel_token_name), "  tok-123\n"));
  named_tunnel_start(state);
  EXPECT_TRUE(ended(leftover));

  ASSERT_TRUE(wait_for([](const auto& t) { return t.state == "connected"; }));
  auto token_dir = data() / "tools" / "public-tunnel";
  struct stat st{};
  ASSERT_EQ(::stat(token_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((token_dir / "token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(token_dir / "token");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "tok-123");

  pid_t first = pid_in_file();
  ASSERT_GT(first, 1);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_for([](const auto& t) { return t.restarts == 1 && t.last_message; }));
  {
    std::lock_guard guard(state->tunnel_mutex);
    EXPECT_EQ(state->tunnel.last_message,
              "cloudflared ended (signal 9); restarting in 2 s. Last output: INF Starting tunnel | INF Registered tunnel "
              "connection connIndex=0 location=fake");
  }
  ASSERT_TRUE(wait_for([](const auto& t) { return t.state == "connected" && t.run == 2; }));
  EXPECT_NE(pid_in_file(), first);
  EXPECT_EQ(state->tunnel.restarts, 1u);

  stop_public_tunnel(*state);
  EXPECT_FALSE(std::filesystem::exists(data() / "public-tunnel.pid"));
  EXPECT_FALSE(std::filesystem::exists(token_dir));
  std::lock_guard guard(state->tunnel_mutex);
  EXPECT_EQ(state->tunnel.state, "off");
  EXPECT_EQ(state->tunnel.restarts, 1u);
}

TEST_F(NamedTunnel, TokenFolderThatIsALinkIsRefused) {
  ASSERT_TRUE(store->set(std::string(tunnel_token_name), "tok"));
  std::filesystem::create_directories(data() / "tools");
  std::filesystem::create_directory_symlink(folder(), data() / "tools" / "public-tunnel");
  named_tunnel_start(state);
  std::lock_guard guard(state->tunnel_mutex);
  EXPECT_EQ(state->tunnel.state, "error");
  EXPECT_TRUE(state->tunnel.last_message->starts_with("The tunnel token file could not be written: "))
      << *state->tunnel.last_message;
  EXPECT_FALSE(std::filesystem::exists(folder() / "token"));
}

}  // namespace
}  // namespace pellakin::tunnel
