#include "engine/src/ipc/server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "engine/testing/ipc_client.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::ipc {
namespace {

using Client = pellakin::testing::IpcClient;
using pellakin::testing::TestEngine;
using namespace std::chrono_literals;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

const char* list_request = "{\"op\":\"list_agents\",\"agent\":\"a1\"}\n";

TEST(IpcServer, StartsOnceFixesModesAndReplacesAStaleSocketFile) {
  TestEngine engine;
  engine.add_agent(pellakin::testing::AgentSpec{.id = "a1", .name = "Ada"});
  engine.add_agent(pellakin::testing::AgentSpec{.id = "a2", .name = "Bo"});
  auto path = ipc_socket_path(*engine.core());
  ASSERT_EQ(::chmod(engine.dir().path().c_str(), 0755), 0);
  engine.dir().write("ipc.sock", "left over by an earlier engine");

  // Concurrent and repeated starts all succeed, with one listening socket.
  std::vector<std::thread> starters;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    starters.emplace_back([&] {
      if (start_ipc_server(engine.core())) ++ok;
    });
  for (auto& t : starters) t.join();
  EXPECT_EQ(ok, 4);
  ASSERT_TRUE(start_ipc_server(engine.core()));
  auto ino = std::filesystem::status(path).type();
  EXPECT_EQ(ino, std::filesystem::file_type::socket);

  EXPECT_EQ(mode_of(engine.dir().path()) & 07777, 0700u);
  EXPECT_EQ(mode_of(path) & 07777, 0600u);

  // A client that closes without a word ends only its own connection.
  { Client silent(path.string()); }
  Client client(path.string());
  ASSERT_TRUE(client.connected());
  client.send(list_request);
  EXPECT_EQ(client.read_line(), R"({"result":[{"name":"Bo","provider":"claude","status":"idle"}]})");
}

TEST(IpcServer, RefusesTooLongSocketPathsEveryTime) {
  TestEngine engine;
  // data folder + "/ipc.sock" reaches 104 bytes exactly.
  std::string base = engine.dir().path().string() + "/";
  std::string name(104 - base.size() - std::string("/ipc.sock").size(), 'd');
  auto long_dir = engine.dir().path() / name;
  std::filesystem::create_directories(long_dir);
  engine.core()->data_dir = long_dir;
  ASSERT_EQ((long_dir / "ipc.sock").string().size(), 104u);
  for (int i = 0; i < 2; ++i) {
    auto r = start_ipc_server(engine.core());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "path must be shorter than 104 bytes");
  }
  EXPECT_FALSE(engine.core()->ipc.started.snapshot());

  // One byte shorter is served.
  engine.core()->data_dir = engine.dir().path() / name.substr(1);
  std::filesystem::create_directories(engine.core()->data_dir);
  EXPECT_TRUE(start_ipc_server(engine.core()));
}

TEST(IpcServer, MissingDataFolderIsTheSystemsError) {
  TestEngine engine;
  engine.core()->data_dir = engine.dir().path() / "gone";
  auto r = start_ipc_server(engine.core());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(engine.core()->data_dir));
}

// Another user's process is closed on before anything it sends is read.
TEST(IpcServer, RefusesPeersOfAnotherUser) {
  auto socat = process::find_executable("socat", "/usr/bin:/bin");
  auto setpriv = process::find_executable("setpriv", "/usr/bin:/bin");
  if (::geteuid() != 0 || !socat || !setpriv) GTEST_SKIP() << "needs root, socat and setpriv";
  TestEngine engine;
  engine.add_agent(pellakin::testing::AgentSpec{.id = "a1", .name = "Ada"});
  ASSERT_TRUE(start_ipc_server(engine.core()));
  auto path = ipc_socket_path(*engine.core());
  // Let the other user reach the socket at all, so that only the peer check stands in the way.
  ASSERT_EQ(::chmod(engine.dir().path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  auto run_as = [&](std::vector<std::string> who) {
    process::Command cmd(*setpriv);
    cmd.args(who).args({*socat, "-t", "5", "-", "UNIX-CONNECT:" + path.string()});
    return process::run(cmd, {.input = std::string(list_request), .timeout = 20s});
  };
  auto stranger = run_as({"--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_TRUE(stranger) << stranger.error();
  // It did connect (socat reports "connect(...)" otherwise; a write that meets the closed
  // connection is fine), and was closed on without a reply.
  EXPECT_EQ(stranger->err.find("connect("), std::string::npos) << stranger->err;
  EXPECT_EQ(stranger->out, "");
  auto owner = run_as({"--reuid=0", "--regid=0", "--keep-groups"});
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(owner->out, "{\"result\":[]}\n");
}

}  // namespace
}  // namespace pellakin::ipc
