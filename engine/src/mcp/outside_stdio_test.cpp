#include "engine/src/mcp/outside_stdio.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::mcp {
namespace {

// A stdio server that notes each start and the start of a "hang" call in the file it is given,
// and answers "echo" with its KEY.
constexpr const char* kServer = R"(
import json, os, sys, time
notes = sys.argv[1]
open(notes, "a").write("start\n")
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] == "initialize":
        r = {"protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": "t", "version": "1"}}
    elif m["method"] == "tools/list":
        r = {"tools": [{"name": "echo"}, {"name": "hang"}]}
    else:
        if m["params"]["name"] == "hang":
            open(notes, "a").write("hanging\n")
            time.sleep(300)
        r = {"content": [{"type": "text", "text": os.environ["KEY"]}]}
    print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}), flush=True)
)";

// One program for the run, started at the first use and kept; a stop ends it while a call waits
// on it, and nothing starts it again.
TEST(OutsideStdio, OneProgramForTheRunEndedByItsStop) {
  pellakin::testing::TempDir dir;
  const std::string notes = (dir.path() / "notes").string();
  McpServer record;
  record.name = "local";
  record.kind = "stdio";
  record.env = {{"KEY", "sk-31337"}};
  OutsideStdioServer server(record, process::Command("/usr/bin/python3").args({"-c", kServer, notes}).env("KEY", "sk-31337"));
  EXPECT_FALSE(server.running());

  auto listed = server.list_tools(std::chrono::seconds(30));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(json::write((*listed)["tools"]), R"([{"name":"echo"},{"name":"hang"}])");
  auto called = server.call_tool("echo", Json::object(), std::chrono::seconds(30));
  ASSERT_TRUE(called) << called.error();
  EXPECT_EQ((*called)["content"][0]["text"], "sk-31337");
  EXPECT_TRUE(server.running());
  EXPECT_EQ(fs::read_file(notes).value_or(""), "start\n");

  auto hanging = std::async(std::launch::async, [&] { return server.call_tool("hang", Json::object(), std::chrono::seconds(600)); });
  ASSERT_TRUE(pellakin::testing::eventually([&] { return fs::read_file(notes).value_or("") == "start\nhanging\n"; }));
  server.stop();
  auto ended = hanging.get();
  EXPECT_FALSE(ended);
  EXPECT_FALSE(server.running());
  auto after = server.list_tools(std::chrono::seconds(30));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "The run has ended");
  EXPECT_EQ(fs::read_file(notes).value_or(""), "start\nhanging\n");
}

}  // namespace
}  // namespace pellakin::mcp
