#include "engine/src/provider_admin/tool_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/test_engine.hpp"

namespace pellakin::provider_admin {
namespace {

using pellakin::testing::TestEngine;

struct ToolStatusCommand : ::testing::Test {
  TestEngine engine;
  std::filesystem::path bin = engine.dir() / "bin";
  ToolStatusCommand() {
    std::filesystem::create_directories(bin);
    engine.core()->child_path.with([&](auto& p) { p = bin.string(); });
  }
  Json status() {
    auto reply = engine.call("tool_status");
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *json::parse(*reply) : Json();
  }
};

TEST_F(ToolStatusCommand, NothingInstalledListsAllThreeNotFound) {
  auto reply = engine.call("tool_status");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply,
            R"([{"name":"claude","found":false,"path":null,"version":null},)"
            R"({"name":"codex","found":false,"path":null,"version":null},)"
            R"({"name":"vorn","found":false,"path":null,"version":null}])");
}

TEST_F(ToolStatusCommand, ProgramsAreFoundWhereTheEngineLooksAndTheirVersionRead) {
  const auto claude = engine.dir().write("elsewhere/my-claude", "#!/bin/sh\necho '  2.1.0 (Claude Code)  '\n", 0755);
  engine.core()->claude_program = claude.string();
  // Only on standard error, after a blank line.
  engine.dir().write("bin/codex", "#!/bin/sh\necho '' >&2\necho 'codex-cli 0.9' >&2\n", 0755);
  engine.dir().write("bin/vorn", "#!/bin/sh\necho 'vorn on the path'\n", 0755);
  const auto chosen = engine.dir().write("opt/vorn-browser", "#!/bin/sh\necho 'vorn 3'\n", 0755);
  engine.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('browser', 'vorn'), ('browserPath', '" +
              chosen.string() + "')");

  Json tools = status();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "claude");
  EXPECT_EQ(tools[0]["path"], claude.string());
  EXPECT_EQ(tools[0]["version"], "2.1.0 (Claude Code)");
  EXPECT_EQ(tools[1]["path"], (bin / "codex").string());
  EXPECT_EQ(tools[1]["version"], "codex-cli 0.9");
  EXPECT_EQ(tools[2]["path"], chosen.string());
  EXPECT_EQ(tools[2]["version"], "vorn 3");

  // Without the vorn browser chosen, the bare name is searched whatever the path says.
  engine.exec("UPDATE settings SET value = 'none' WHERE key = 'browser'");
  tools = status();
  EXPECT_EQ(tools[2]["path"], (bin / "vorn").string());
  EXPECT_EQ(tools[2]["version"], "vorn on the path");
}

TEST_F(ToolStatusCommand, AProgramThatHangsIsFoundWithoutAVersion) {
  engine.dir().write("bin/claude", "#!/bin/sh\nexec sleep 30\n", 0755);
  engine.core()->child_path.with([&](auto& p) { p = bin.string() + ":/usr/bin:/bin"; });
  Json tools = status();
  EXPECT_EQ(tools[0]["found"], true);
  EXPECT_EQ(tools[0]["path"], (bin / "claude").string());
  EXPECT_TRUE(tools[0]["version"].is_null());
}

}  // namespace
}  // namespace pellakin::provider_admin
