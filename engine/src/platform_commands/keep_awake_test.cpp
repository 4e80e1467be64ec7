#include "engine/src/platform_commands/keep_awake.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/testing/test_engine.hpp"

namespace pellakin::platform {
namespace {

// The scripted program writes its line after it started; wait for it (bounded) rather than race.
std::string first_line(const std::string& log) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(log)) text = testing::read_file(log);
    if (text.find('\n') != std::string::npos) break;
    ::usleep(10000);
  }
  return text;
}

TEST(KeepAwake, FollowsTheStoredSettingWithOneChild) {
  pellakin::testing::TestEngine engine;
  auto program = engine.dir().write("bin/caffeinate", "#!/bin/sh\necho \"$*\" >> \"$0.log\"\nexec sleep 60\n", 0755);
  engine.core()->keep_awake.program = program.string();
  auto pid = [&] {
    return engine.core()->keep_awake.child.with([](auto& c) { return c ? c->pid() : 0; });
  };
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","keepAwake":true})"));
  pid_t first = pid();
  EXPECT_GT(first, 0);
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","keepAwake":true})"));
  EXPECT_EQ(pid(), first);
  EXPECT_EQ(first_line(program.string() + ".log"), "-i -w " + std::to_string(::getpid()) + "\n");
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","keepAwake":false})"));
  EXPECT_EQ(pid(), 0);

  // No such program and no stand-in along the search path.
  engine.core()->keep_awake.program = "caffeinate";
  engine.core()->keep_awake.search_path = (engine.dir() / "empty").string();
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","keepAwake":true})"));  // its failure is not the reply
  EXPECT_EQ(pid(), 0);
  Status failed = apply_keep_awake(*engine.core());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Keep-awake failed: No such file or directory");
  stop_keep_awake(engine.core()->keep_awake);
}

#ifdef __linux__
TEST(KeepAwake, WithoutCaffeinateHoldsASystemdInhibitor) {
  pellakin::testing::TestEngine engine;
  auto inhibit = engine.dir().write(
      "bin/systemd-inhibit", "#!/bin/sh\n[ \"$1\" = --list ] && exit 0\necho \"$*\" >> \"$0.log\"\nexec sleep 60\n", 0755);
  engine.dir().write("bin/tail", "#!/bin/sh\n", 0755);
  const std::string path = (engine.dir() / "bin").string();
  engine.core()->keep_awake.search_path = path;
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","keepAwake":true})"));
  EXPECT_GT(engine.core()->keep_awake.child.with([](auto& c) { return c ? c->pid() : 0; }), 0);
  // The stand-in holds its inhibitor for as long as the engine's pid lives.
  const std::string expected = "--what=idle:sleep --who=pellakin --why=Keep awake while agents work --mode=block " +
                               path + "/tail --pid=" + std::to_string(::getpid()) + " -f /dev/null\n";
  EXPECT_EQ(first_line(inhibit.string() + ".log"), expected);
  stop_keep_awake(engine.core()->keep_awake);
}

// Without a system bus (a server, a container) systemd-inhibit ends at once: keep-awake is
// refused with what it said, not supported, and no child is left behind.
TEST(KeepAwake, WithoutLogindTheStandInIsRefusedAndNotSupported) {
  pellakin::testing::TestEngine engine;
  auto inhibit = engine.dir().write(
      "bin/systemd-inhibit",
      "#!/bin/sh\necho \"$*\" >> \"$0.log\"\necho 'Failed to connect to bus: No such file or directory' >&2\nexit 1\n", 0755);
  engine.dir().write("bin/tail", "#!/bin/sh\n", 0755);
  engine.core()->keep_awake.search_path = (engine.dir() / "bin").string();
  auto set = engine.call("set_platform", R"({"keepAwake":true})");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "Keep-awake failed: Failed to connect to bus: No such file or directory");
  EXPECT_EQ(engine.core()->keep_awake.child.with([](auto& c) { return c ? c->pid() : 0; }), 0);
  auto state = engine.call("get_platform", "{}");
  ASSERT_TRUE(state);
  auto read = json::parse(*state);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["supports"]["keepAwake"], false) << *state;
  // Only asked whether logind answers: no inhibitor was started.
  EXPECT_EQ(testing::read_file(inhibit.string() + ".log"), std::string("--list --no-pager --no-legend\n").append(
                                                               "--list --no-pager --no-legend\n"));
}
#endif

}  // namespace
}  // namespace pellakin::platform
