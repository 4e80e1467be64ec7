#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "engine/src/db/settings.hpp"
#include "engine/src/remote/remote_settings.hpp"
#include "engine/src/tunnel/child_output.hpp"
#include "engine/src/tunnel/pid_file.hpp"
#include "engine/src/tunnel/quick_link.hpp"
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
  read_pid_file(file);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(child.try_wait().value(), std::nullopt) << "another program's pid is left alone";

  write_pid_file(file, child.pid(), program().string());
  read_pid_file(file);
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

}  // namespace
}  // namespace pellakin::tunnel
