#include "engine/src/platform_commands/platform_commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/process/self.hpp"
#include "engine/src/platform_commands/keep_awake.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/testing/test_engine.hpp"
#include "engine/src/platform/login_item.hpp"

namespace pellakin::platform {
namespace {

// Through the command table, as a caller reaches it.
dispatch::CommandReply call(pellakin::testing::TestEngine& engine, bool set, const std::string& args = "{}") {
  return engine.call(set ? "set_platform" : "get_platform", args);
}

// The scripted program writes its line after it started; wait for it (bounded) rather than race.
std::string log_lines(const std::filesystem::path& log, std::size_t n) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text = std::filesystem::exists(log) ? testing::read_file(log) : "";
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= n) break;
    ::usleep(10000);
  }
  return text;
}

pid_t keep_awake_pid(pellakin::testing::TestEngine& engine) {
  return engine.core()->keep_awake.child.with([](auto& c) { return c ? c->pid() : 0; });
}

class PlatformCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.core()->keep_awake.home = home.path().string();
    // A scripted keep-awake program that records its arguments and waits.
    program = engine.dir().write("bin/caffeinate", "#!/bin/sh\necho \"$*\" >> \"$0.log\"\nexec sleep 60\n", 0755);
    engine.core()->keep_awake.program = program.string();
  }
  void TearDown() override { stop_keep_awake(engine.core()->keep_awake); }

  std::string state(bool login, bool awake, bool tray) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return fmt::format(
        R"({{"startAtLogin":{},"keepAwake":{},"closeToTray":{},"supports":{{"startAtLogin":true,"keepAwake":true,"tray":true}}}})",
        b(login), b(awake), b(tray));
  }

  testing::TempDir home;
  pellakin::testing::TestEngine engine;
  std::filesystem::path program;
};

TEST_F(PlatformCommands, NoArgumentsChangeNothing) {
  EXPECT_EQ(call(engine, false).value(), state(false, false, false));
  EXPECT_EQ(call(engine, true).value(), state(false, false, false));
  engine.exec("INSERT INTO settings (key, value) VALUES ('closeToTray', 'yes')");
  EXPECT_EQ(call(engine, false).value(), state(false, false, false));
  EXPECT_EQ(call(engine, true, R"({"closeToTray":true})").value(), state(false, false, true));
  EXPECT_EQ(engine.setting("closeToTray"), "true");
}

TEST_F(PlatformCommands, KeepAwakeStartsOneChildAndNoticesItsDeath) {
  EXPECT_EQ(call(engine, true, R"({"keepAwake":true})").value(), state(false, true, false));
  pid_t first = keep_awake_pid(engine);
  ASSERT_GT(first, 0);
  ASSERT_FALSE(log_lines(program.string() + ".log", 1).empty());
  EXPECT_EQ(call(engine, true, R"({"keepAwake":true})").value(), state(false, true, false));
  EXPECT_EQ(keep_awake_pid(engine), first);

  // Killed from outside: the next call starts a new one.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  siginfo_t info;
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT), 0);  // dead, not reaped
  ASSERT_TRUE(call(engine, true, R"({"keepAwake":true})"));
  pid_t second = keep_awake_pid(engine);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  std::string args = "-i -w " + std::to_string(::getpid()) + "\n";
  EXPECT_EQ(log_lines(program.string() + ".log", 2), args + args);

  EXPECT_EQ(call(engine, true, R"({"keepAwake":false})").value(), state(false, false, false));
  EXPECT_EQ(keep_awake_pid(engine), 0);
  EXPECT_EQ(engine.setting("keepAwake"), "false");
}

TEST_F(PlatformCommands, WithoutAnyKeepAwakeProgramSupportsSaysSoAndTheSwitchFails) {
  engine.core()->keep_awake.program = "caffeinate";
  engine.core()->keep_awake.search_path = (engine.dir() / "empty").string();
  EXPECT_EQ(call(engine, false).value(),
            R"({"startAtLogin":false,"keepAwake":false,"closeToTray":false,)"
            R"("supports":{"startAtLogin":true,"keepAwake":false,"tray":true}})");
  auto reply = call(engine, true, R"({"keepAwake":true})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Keep-awake failed: No such file or directory");
  EXPECT_EQ(keep_awake_pid(engine), 0);
}

TEST_F(PlatformCommands, ArgumentErrorsChangeNothing) {
  auto reply = call(engine, true, R"({"keepAwake":"yes","closeToTray":true})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "invalid args `keepAwake` for command `set_platform`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(engine.setting("closeToTray"), std::nullopt);
  EXPECT_EQ(engine.setting("keepAwake"), std::nullopt);
}

TEST_F(PlatformCommands, TheLoginItemStartsTheServerOnThisFolder) {
  const auto item = platform::login_item_path(home.path());
  EXPECT_EQ(call(engine, true, R"({"startAtLogin":false})").value(), state(false, false, false));
  EXPECT_EQ(call(engine, true, R"({"startAtLogin":true})").value(), state(true, false, false));
  auto exe = process::current_exe().value();
  EXPECT_EQ(testing::read_file(item), platform::login_item_text({exe, "serve", "--data-dir", engine.dir().path().string()}).value());
  EXPECT_NE(testing::read_file(item).find("serve"), std::string::npos);
  EXPECT_EQ(call(engine, true, R"({"startAtLogin":false})").value(), state(false, false, false));
  EXPECT_FALSE(std::filesystem::exists(item));

  engine.core()->keep_awake.home.clear();
  auto refused = call(engine, true, R"({"startAtLogin":true,"closeToTray":true})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not supported on this system");
  EXPECT_EQ(engine.setting("closeToTray"), std::nullopt);
}

}  // namespace
}  // namespace pellakin::platform
