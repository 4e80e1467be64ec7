#include "engine/src/ipc/mcp_bridge.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/src/ipc/bridge_client.hpp"
#include "engine/src/ipc/bridge_message.hpp"
#include "engine/src/ipc/server.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::ipc {
namespace {

using pellakin::testing::TestEngine;

// A socket peer that answers each connection with the next scripted reply and keeps the lines
// it was sent.
class ScriptedEngine {
 public:
  ScriptedEngine(std::string path, std::vector<std::string> replies) : path_(std::move(path)) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    thread_ = std::thread([this, replies = std::move(replies)] {
      for (const auto& reply : replies) {
        UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
        if (!conn) return;
        std::string line;
        char c;
        while (::read(conn.get(), &c, 1) == 1 && c != '\n') line += c;
        received_.push_back(line);
        std::string_view rest(reply);
        while (!rest.empty()) {
          ssize_t n = ::send(conn.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
      }
    });
  }
  ~ScriptedEngine() { thread_.join(); }
  // The lines received, once every reply has been sent.
  std::vector<std::string> received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  std::string path_;
  UniqueFd fd_;
  std::thread thread_;
  std::vector<std::string> received_;
};

Json request(const char* op) { return Json{{"op", op}, {"agent", "a1"}}; }

TEST(BridgeEngineRequest, TalksToTheRealSocketServer) {
  TestEngine engine;
  engine.add_agent(pellakin::testing::AgentSpec{.id = "a1", .name = "Ada"});
  engine.add_agent(pellakin::testing::AgentSpec{.id = "a2", .name = "Bo"});
  ASSERT_TRUE(start_ipc_server(engine.core()));
  std::string path = ipc_socket_path(*engine.core()).string();

  auto listed = bridge_engine_request(path, request("list_agents"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(json::write(*listed), R"([{"name":"Bo","provider":"claude","status":"idle"}])");
  auto refused = bridge_engine_request(path, Json{{"op", "list_agents"}, {"agent", "nobody"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error(), not_reachable);

  // The size cap is on the whole line text: 262,144 bytes go out, one more does not.
  Json big = request("memory_search");
  big["query"] = "";
  std::size_t base = json::write_sorted(big).size();
  big["query"] = std::string(262'144 - base, 'q');
  ASSERT_EQ(json::write_sorted(big).size(), 262'144u);
  auto sent = bridge_engine_request(path, big);
  EXPECT_TRUE(sent || sent.error() != "content is longer than 32KB");
  big["query"] = std::string(262'145 - base, 'q');
  EXPECT_EQ(bridge_engine_request(path, big).error(), "content is longer than 32KB");
}

TEST(BridgeEngineRequest, UnreadableRepliesAndMissingEngines) {
  pellakin::testing::TempDir dir;
  std::string path = (dir / "ipc.sock").string();
  EXPECT_EQ(bridge_engine_request(path, request("list_agents")).error(), not_reachable);
  EXPECT_EQ(bridge_engine_request(std::string(200, 'x'), request("list_agents")).error(), not_reachable);

  std::string huge(max_reply_bytes + 100, ' ');
  huge.replace(0, 11, R"({"result":1)");
  ScriptedEngine peer(path, {"[1]\n", "{}\n", "{\"result\":null}\n", "{\"error\":\"no such wait\"}\n",
                             "{\"error\":5}\n", "not json\n", huge + "}\n", "{\"result\":2}"});
  for (const char* want : {"unreachable", "unreachable", "null", "error no such wait", "unreachable",
                           "unreachable", "unreachable", "2"}) {
    auto got = bridge_engine_request(path, request("list_waits"));
    std::string shown = got ? json::write(*got) : got.error() == not_reachable ? "unreachable" : "error " + got.error();
    EXPECT_EQ(shown, want);
  }
  auto lines = peer.received();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], R"({"agent":"a1","op":"list_waits"})");
}

TEST(BridgeEngineRequest, TimeOutsFollowTheOp) {
  EXPECT_EQ(bridge_request_timeout(request("ask_user")).count(), 3660);
  EXPECT_EQ(bridge_request_timeout(request("computer")).count(), 3660);
  EXPECT_EQ(bridge_request_timeout(request("swarm_integrate")).count(), 600);
  EXPECT_EQ(bridge_request_timeout(request("swarm_spawn")).count(), 120);
  EXPECT_EQ(bridge_request_timeout(request("memory_add")).count(), 15);
  EXPECT_EQ(bridge_request_timeout(Json::array()).count(), 15);
}

BridgeOptions options_at(std::string socket) {
  BridgeOptions o;
  o.socket = std::move(socket);
  o.agent = "a1";
  return o;
}

// The answer line for one input line with its work done at once, as the bridge's reader and
// workers give it.
std::string answer(std::string_view line, const BridgeOptions& options) {
  auto message = read_bridge_message(line);
  if (auto* reply = std::get_if<BridgeReply>(&message)) return std::move(reply->line);
  if (auto* work = std::get_if<BridgeWork>(&message)) return bridge_work_answer(*work, options, nullptr).value_or("<none>");
  return "<none>";
}

TEST(BridgeAnswer, JsonRpcMethodsIdsAndNotifications) {
  pellakin::testing::TempDir dir;
  auto options = options_at((dir / "ipc.sock").string());
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"pellakin","version":"0.1.0"}}})"},
      {R"({"id":"x","method":"initialize"})",
       R"({"id":"x","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"pellakin","version":"0.1.0"}}})"},
      // A version the bridge does not speak is answered with the one it does.
      {R"({"id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"pellakin","version":"0.1.0"}}})"},
      {R"({"id":0,"method":"ping"})", R"({"id":0,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"notifications/initialized"})", "<none>"},
      {R"({"method":"notifications/cancelled","params":{"requestId":3}})", "<none>"},
      {R"({"id":3,"result":{}})", "<none>"},
      {"  ", "<none>"},
      // What is not JSON, and what is not a request, is answered so that no client waits.
      {"not json", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"ping"} {"id":4,"method":"ping"})",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"ping","params":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"id":3,"method":"ping"}])", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"ping"})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":[1],"method":"ping"})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":3})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":7})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"params":{}})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"memory_search","arguments":{"query":"q"}}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"Pellakin is not reachable","type":"text"}],"isError":true}})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"read_page","arguments":{"url":"https://a.example"}}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"read_page is not available here","type":"text"}],"isError":true}})"},
      {R"({"id":7,"method":"tools/call","params":{"name":"memory_search","arguments":{}}})",
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"query must be a string","type":"text"}],"isError":true}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.line, options), c.want) << c.line;

  // Without an engine the list is the base set, without the optional groups or read_page.
  auto listed = json::parse(answer(R"({"id":8,"method":"tools/list"})", options));
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& def : (*listed)["result"]["tools"]) names.push_back(def["name"]);
  EXPECT_FALSE(names.empty());
  EXPECT_EQ(std::count(names.begin(), names.end(), "read_page"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "telegram_post"), 0);
}

TEST(BridgeAnswer, OptionalGroupsComeFromTheEngineAndApproveBecomesADecision) {
  pellakin::testing::TempDir dir;
  std::string path = (dir / "ipc.sock").string();
  auto options = options_at(path);
  options.tools.ask = true;
  options.task = 9;
  ScriptedEngine peer(path, {"{\"result\":false}\n", "{\"result\":true}\n", "{\"result\":\"batch\"}\n",
                             "{\"result\":{\"behavior\":\"allow\",\"x\":1}}\n",
                             "{\"result\":{\"behavior\":\"deny\",\"message\":\"no\"}}\n", "{\"result\":\"ok\"}\n",
                             "{\"error\":\"gone\"}\n"});
  auto listed = json::parse(answer(R"({"id":1,"method":"tools/list"})", options));
  ASSERT_TRUE(listed);
  const Json& tools = (*listed)["result"]["tools"];
  const auto telegram = std::find_if(tools.begin(), tools.end(), [](const Json& t) { return t["name"] == "telegram_post"; });
  ASSERT_NE(telegram, tools.end());
  EXPECT_EQ(json::write_sorted(*telegram), json::write_sorted(telegram_post_def()));
  EXPECT_EQ(json::write_sorted(*telegram).substr(0, 15), R"({"description":)");
  EXPECT_EQ(tools.back()["name"], "goal_add_items");  // the goal tools of a "batch" goal come last

  auto decision = [&](const char* arguments) {
    std::string line = std::string(R"({"id":2,"method":"tools/call","params":{"name":"approve","arguments":)") +
                       arguments + "}}";
    auto got = json::parse(answer(line, options));
    EXPECT_FALSE((*got)["result"]["isError"].get<bool>());
    return (*got)["result"]["content"][0]["text"].get<std::string>();
  };
  EXPECT_EQ(decision(R"({"tool_name":"Bash","input":{"command":"ls"}})"),
            R"({"behavior":"allow","updatedInput":{"command":"ls"}})");
  EXPECT_EQ(decision(R"({"tool_name":"Bash","input":{"command":"rm"}})"), R"({"behavior":"deny","message":"no"})");
  EXPECT_EQ(decision(R"({"tool_name":"Bash"})"), R"({"behavior":"deny","message":"Pellakin sent no decision"})");
  EXPECT_EQ(decision(R"({"tool_name":"Bash"})"), R"({"behavior":"deny","message":"gone"})");
  EXPECT_EQ(decision(R"({})"), R"({"behavior":"deny","message":"tool_name must be a string"})");

  auto lines = peer.received();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], R"({"agent":"a1","op":"swarm_enabled"})");
  EXPECT_EQ(lines[2], R"({"agent":"a1","op":"goal_enabled","task":9})");
  EXPECT_EQ(lines[3], R"({"agent":"a1","input":{"command":"ls"},"op":"approval","task":9,"tool":"Bash"})");
}

}  // namespace
}  // namespace pellakin::ipc
