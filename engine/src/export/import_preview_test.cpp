#include "engine/src/export/import_preview.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/testing/test_engine.hpp"
#include "engine/src/export/tarnwick_scan.hpp"
#include "engine/src/core/engine_temp.hpp"
#include "engine/testing/tarnwick_db.hpp"
#include "engine/src/export/data_commands.hpp"

namespace pellakin::xfer {
namespace {

using pellakin::testing::write_tarnwick;

class ImportPreview : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.core()->keep_awake.home = home.path().string();
    core::prepare_engine_temp(engine.core()->data_dir);
  }
  // The copy is among the engine's own files, not in TMPDIR, and gone after.
  void TearDown() override {
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "a copy in TMPDIR";
    EXPECT_TRUE(std::filesystem::is_empty(engine.core()->data_dir / "tmp")) << "the private copy is gone";
  }
  dispatch::CommandReply preview(const std::string& args) { return engine.call("import_preview", args); }
  std::string path_arg(const std::filesystem::path& p) {
    Json j = p.string();
    return json::write(j);
  }

  pellakin::testing::TestEngine engine;
  testing::TempDir home, other;
  pellakin::testing::PrivateTmpdir tmp;  // last: every other folder is made outside it
};

TEST_F(ImportPreview, ShowsTheCandidatesTheirMemoryCountAndWarnings) {
  const auto workspace = other / "project";
  std::filesystem::create_directories(workspace);
  std::filesystem::create_directories(home / "Tarnwick/ws");
  auto agent = [](const std::string& id, int order, const std::string& json) {
    return fmt::format("INSERT INTO projection_agents VALUES ('{}', '{}', {});", id, json, order);
  };
  std::string rows =
      agent("b", 2, R"({"name":" Second ","provider":"codex","workspacePath":")" + (home / "Tarnwick/ws").string() +
                        R"(","title":"T2"})") +
      agent("a", 1, R"({"name":"First","model":"anthropic/anthropic/opus","workspacePath":")" + workspace.string() +
                        R"(","description":"d"})") +
      agent("c", 3, R"({"name":"  ","provider":"claude"})") + agent("d", 4, R"({"name":"Odd","provider":"nobody"})") +
      agent("e", 5, "not json") + agent("f", 6, R"({"name":"Rel","workspacePath":"relative/x"})") +
      "INSERT INTO projection_agent_memories VALUES ('m1', 'a', 'one', 'manual', 1), ('m2', 'a', 'two', 'automatic', 2),"
      " ('m3', 'a', 'three', 'manual', 3), ('m4', 'b', 'x', 'manual', 1), ('m5', 'b', 'y', 'manual', 1),"
      " ('m6', 'b', '   ', 'manual', 1);"
      "INSERT INTO agent_memory_selections VALUES ('m1', 'essential');";
  write_tarnwick(other / "tarnwick.db", rows);

  auto reply = preview(R"({"source":"tarnwick","path":)" + path_arg(other.path()) + "}");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply,
            R"({"source":"tarnwick","agents":[{"name":"First","title":"","provider":"claude","workspace":")" +
                workspace.string() +
                R"("},{"name":"Second","title":"T2","provider":"codex","workspace":null},)"
                R"({"name":"Rel","title":"","provider":"claude","workspace":null}],"memories":5,)"
                R"("warnings":["Second: gets a new workspace","Skipped an agent without a name",)"
                R"("Odd: provider nobody is not available, skipped","Rel: gets a new workspace"]})");

  auto scan = scan_tarnwick_db(*engine.core(), "tarnwick", (other / "tarnwick.db").string());
  ASSERT_TRUE(scan) << scan.error();
  const auto& first = scan->candidates.at(0);
  EXPECT_EQ(first.model, "opus");
  EXPECT_EQ(first.instructions, "d");
  EXPECT_EQ(first.memories,
            (std::vector<ImportedMemory>{{"one", "essential", "manual"}, {"three", "searchable", "manual"},
                                         {"two", "searchable", "automatic"}}));
}

TEST_F(ImportPreview, CutsMemoriesAtTheLimit) {
  engine.exec("INSERT INTO settings (key, value) VALUES ('memoryLimit', '64')");
  std::string rows = R"(INSERT INTO projection_agents VALUES ('a', '{"name":"Busy"}', 1);)";
  for (int i = 0; i < 70; ++i) {
    rows += fmt::format("INSERT INTO projection_agent_memories VALUES ('m{}', 'a', 'memory {}', 'manual', {});", i, i, i);
  }
  rows += "INSERT INTO projection_agent_memories VALUES ('long', 'a', '" + std::string(2001, 'x') + "', 'manual', 0);";
  write_tarnwick(home / "Library/Application Support/Tarnwick/tarnwick.db", rows);
  auto reply = preview(R"({"source":"tarnwick"})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_NE(reply->find(R"("memories":64,"warnings":["Busy: only the first 64 of 70 memories fit"])"),
            std::string::npos)
      << *reply;
}

TEST_F(ImportPreview, ErrorsAreTheReadersAndTheArgumentReaders) {
  write_tarnwick(other / "empty/tarnwick.db", "");
  struct Case {
    std::string args, expected;
  };
  const Case cases[] = {
      {R"({})", "invalid args `source` for command `import_preview`: command import_preview missing required key source"},
      {R"({"source":"Tarnwick"})", "Unknown import source"},
      {R"({"source":"brindle-kit"})", "Nothing to import at that path"},
      {R"({"source":"tarnwick","path":)" + path_arg(other.path()) + "}", "Nothing to import at that path"},
      {R"({"source":"tarnwick","path":)" + path_arg(other / "empty") + "}", "Nothing to import at that path"},
      {R"({"source":"tarnwick","path":7})",
       "invalid args `path` for command `import_preview`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto reply = preview(c.args);
    ASSERT_FALSE(reply) << c.args;
    EXPECT_EQ(reply.error(), c.expected);
  }
}

}  // namespace
}  // namespace pellakin::xfer
