#include "engine/src/ipc/connection.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/ipc/server.hpp"
#include "engine/src/ipc/test_engine.hpp"

namespace pellakin::ipc {
namespace {

using testing::Client;
using testing::TestEngine;
using namespace std::chrono_literals;

class IpcConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.add_agent({.id = "a1", .name = "Ada"});
    engine_.core()->ipc.line_timeout = 300ms;
    ASSERT_TRUE(start_ipc_server(engine_.core()));
  }
  std::string path() { return ipc_socket_path(*engine_.core()).string(); }

  // A list_agents request padded with an ignored key to exactly `size` bytes before its line feed.
  static std::string padded_request(std::size_t size) {
    std::string head = R"({"op":"list_agents","agent":"a1","pad":")";
    std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  }

  TestEngine engine_;
};

TEST_F(IpcConnection, LineOfTheLimitIsServedOneByteMoreIsRefusedAndClosed) {
  Client exact(path());
  exact.send(padded_request(max_request_bytes) + "\n");
  EXPECT_EQ(exact.read_line(), R"({"result":[]})");

  Client over(path());
  over.send(padded_request(max_request_bytes + 1) + "\n");
  EXPECT_EQ(over.read_line(), R"({"error":"request too long"})");
  std::string rest;
  EXPECT_TRUE(over.reads_end(5s, &rest));
  EXPECT_EQ(rest, "");
}

TEST_F(IpcConnection, RequestsOnOneConnectionAreAnsweredInOrder) {
  Client client(path());
  // Back to back, in one write; the last one without a line feed before the end of the stream.
  client.send(std::string(R"({"op":"list_agents","agent":"a1"})") + "\n" + R"({"op":"list_agents","agent":"zz"})" +
              "\n" + "not json\n" + R"({"op":"computer","tool":"click"})" + "\n" +
              R"({"op":"memory_forget","agent":"a1"})" + "\n" + R"(["list_agents","a1"])");
  client.close_sending();
  EXPECT_EQ(client.read_line(), R"({"result":[]})");
  EXPECT_EQ(client.read_line(), R"({"error":"unknown calling agent"})");
  EXPECT_EQ(client.read_line(), R"({"error":"invalid request"})");
  EXPECT_EQ(client.read_line(), R"({"error":"invalid request"})");
  EXPECT_EQ(client.read_line(), R"({"error":"invalid request"})");
  EXPECT_EQ(client.read_line(), R"({"result":[]})");
  EXPECT_TRUE(client.reads_end(5s));
}

TEST_F(IpcConnection, SilentClientIsClosedWithoutOutput) {
  Client silent(path());
  std::string rest;
  EXPECT_TRUE(silent.reads_end(5s, &rest));
  EXPECT_EQ(rest, "");

  // A line begun but not finished in time gets no answer either.
  Client slow(path());
  slow.send(R"({"op":"list_agents",)");
  EXPECT_TRUE(slow.reads_end(5s, &rest));
  EXPECT_EQ(rest, "");

  // The time runs again from each reply.
  Client once(path());
  once.send(R"({"op":"list_agents","agent":"a1"})" "\n");
  EXPECT_EQ(once.read_line(), R"({"result":[]})");
  EXPECT_TRUE(once.reads_end(5s, &rest));
  EXPECT_EQ(rest, "");
}

TEST(IpcTaskRewrite, ReplacesOnlyAnIntegerTaskWithAStandIn) {
  TestEngine engine;
  auto& core = *engine.core();
  std::string line = R"({"op":"approval","task":7,"agent":"a"})" "\n";
  EXPECT_EQ(rewrite_task(core, line), line);  // empty table: untouched
  core.ipc.task_replacements.with([](auto& t) { t[7] = 9; t[3] = 3; });
  EXPECT_EQ(rewrite_task(core, line), R"({"op":"approval","task":9,"agent":"a"})" "\n");
  EXPECT_EQ(rewrite_task(core, R"({"task":7})"), R"({"task":9})");
  for (std::string same : {R"({"task":"7"})", R"({"task":7.0})", R"({"task":3})", R"({"task":8})", "[7]", "x"})
    EXPECT_EQ(rewrite_task(core, same), same);
}

}  // namespace
}  // namespace pellakin::ipc
