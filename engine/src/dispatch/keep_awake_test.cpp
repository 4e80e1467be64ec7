#include "engine/src/dispatch/keep_awake.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/src/dispatch/test_engine.hpp"

namespace pellakin::dispatch {
namespace {

TEST(KeepAwake, FollowsTheStoredSettingWithOneChild) {
  TestEngine engine;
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
  EXPECT_EQ(testing::read_file(program.string() + ".log"), "-i -w " + std::to_string(::getpid()) + "\n");
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","keepAwake":false})"));
  EXPECT_EQ(pid(), 0);

  engine.core()->keep_awake.program = (engine.dir() / "bin/missing").string();
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","keepAwake":true})"));  // its failure is not the reply
  EXPECT_EQ(pid(), 0);
  Status failed = apply_keep_awake(*engine.core());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Keep-awake failed: No such file or directory");
  stop_keep_awake(engine.core()->keep_awake);
}

}  // namespace
}  // namespace pellakin::dispatch
