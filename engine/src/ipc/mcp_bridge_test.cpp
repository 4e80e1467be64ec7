#include "engine/src/ipc/mcp_bridge.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/testing/eventually.hpp"
#include "engine/src/approvals/answers.hpp"
#include "engine/src/ipc/bridge_client.hpp"
#include "engine/src/ipc/bridge_message.hpp"
#include "engine/src/ipc/server.hpp"
#include "engine/src/mcp/tool_args.hpp"
#include "engine/src/mcp/tool_defs.hpp"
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
  EXPECT_TRUE(sent || !sent.error().contains("too long")) << sent.error();
  // One more is refused in words that name the argument that made it so, and the limit.
  big["query"] = std::string(262'145 - base, 'q');
  EXPECT_EQ(bridge_engine_request(path, big).error(),
            "query is too long: Pellakin takes at most 262144 bytes (256 KiB) a request, this one is 262145");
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
       R"({"error":{"code":-32700,"data":"nested deeper than 127 levels","message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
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
      // Arguments the tool cannot take are the tool's error, named as the commands name them.
      {R"({"id":7,"method":"tools/call","params":{"name":"memory_search","arguments":{}}})",
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"invalid args `query` for command `memory_search`: command memory_search missing required key query","type":"text"}],"isError":true}})"},
      {R"({"id":8,"method":"tools/call","params":{"name":"read_page","arguments":{"url":"https://a.example","offset":"10"}}})",
       R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"invalid args `offset` for command `read_page`: invalid type: string \"10\", expected i64","type":"text"}],"isError":true}})"},
      // Arguments that are no object are a malformed request.
      {R"({"id":10,"method":"tools/call","params":{"name":"memory_search","arguments":[]}})",
       R"({"error":{"code":-32602,"message":"invalid args `arguments` for command `memory_search`: invalid type: sequence, expected a map"},"id":10,"jsonrpc":"2.0"})"},
      {R"({"id":9,"method":"tools/call","params":{"name":"no_such_tool","arguments":5}})",
       R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool","type":"text"}],"isError":true}})"},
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
  EXPECT_EQ(decision(R"({})"),
            R"({"behavior":"deny","message":"invalid args `tool_name` for command `approve`: command approve missing required key tool_name"})");

  auto lines = peer.received();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], R"({"agent":"a1","op":"swarm_enabled"})");
  EXPECT_EQ(lines[2], R"({"agent":"a1","op":"goal_enabled","task":9})");
  EXPECT_EQ(lines[3], R"({"agent":"a1","input":{"command":"ls"},"op":"approval","task":9,"tool":"Bash"})");
}

// A JSON-RPC answer's error code and message (0 and "" without an error), and whether its result
// is an error (true without a result).
int rpc_code(const Json& a) {
  return a.is_object() && a.contains("error") ? a["error"].value("code", 0) : 0;
}
std::string rpc_message(const Json& a) {
  return a.is_object() && a.contains("error") ? a["error"].value("message", std::string()) : std::string();
}
bool rpc_is_error(const Json& a) {
  return !a.is_object() || !a.contains("result") || a["result"].value("isError", true);
}

// The schema each tool shows the agent program and the arguments it is checked by are one list:
// a property, its type and whether it is required agree for every tool the bridge can list.
TEST(BridgeTools, EveryListedSchemaIsTheDeclaredArguments) {
  Json defs = mcp::core_tool_defs({.channel = 1, .collab = true, .ask = true, .computer = true});
  for (const Json& more : {mcp::swarm_tool_defs(), mcp::goal_tool_defs("batch")})
    for (const Json& def : more) defs.push_back(def);
  defs.push_back(telegram_post_def());
  defs.push_back(read_page_def());
  auto schema_type = [](const dispatch::ArgSpec& a) -> std::string {
    using dispatch::ArgType;
    switch (a.type) {
      case ArgType::text: return "string";
      case ArgType::i64: return "integer";
      case ArgType::flag: return "boolean";
      case ArgType::texts: return "array of string";
      case ArgType::i64s: return "array of integer";
      case ArgType::value: return a.reads_as ? "object or array" : "any";
      default: return "?";
    }
  };
  for (const Json& def : defs) {
    const std::string name = def["name"];
    const auto* declared = mcp::tool_args(name);
    if (name.starts_with("computer_")) {  // the computer module reads these
      EXPECT_EQ(declared, nullptr) << name;
      continue;
    }
    ASSERT_NE(declared, nullptr) << name;
    const Json& schema = def["inputSchema"];
    std::set<std::string> required;
    if (schema.contains("required"))
      for (const auto& r : schema["required"]) required.insert(r.get<std::string>());
    std::set<std::string> properties;
    for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) properties.insert(it.key());
    std::set<std::string> declared_names, declared_required;
    for (const auto& arg : declared->args) {
      declared_names.insert(arg.key);
      if (arg.spec.need == dispatch::ArgNeed::required) declared_required.insert(arg.key);
      if (!schema["properties"].contains(arg.key)) continue;  // the sets below differ
      const Json& p = schema["properties"][arg.key];
      std::string type = p.value("type", "");
      if (type == "array") type += " of " + p["items"].value("type", "");
      if (type == "object" || type.starts_with("array of object") || type == "array of ")
        type = "object or array";
      EXPECT_EQ(type, schema_type(arg.spec)) << name << " " << arg.key;
    }
    EXPECT_EQ(properties, declared_names) << name;
    // approve's input may be missing: the prompt is still answered.
    if (name == "approve") declared_required.insert("input");
    EXPECT_EQ(required, declared_required) << name;
  }
}

// Through the real engine: a tool call with arguments the tool cannot take is refused before
// the engine is asked, as the commands refuse them, as the tool's error result (so that the
// model reads it and corrects its call), and nothing is made.
TEST(BridgeTools, WrongArgumentsAreToolErrorsAndMakeNothing) {
  TestEngine engine;
  engine.add_agent(pellakin::testing::AgentSpec{.id = "a1", .name = "Ada"});
  ASSERT_TRUE(start_ipc_server(engine.core()));
  auto options = options_at(ipc_socket_path(*engine.core()).string());
  options.tools.collab = true;
  auto call = [&](const std::string& tool, const std::string& arguments) {
    std::string line = R"({"id":1,"method":"tools/call","params":{"name":")" + tool + "\"" +
                       (arguments.empty() ? "" : R"(,"arguments":)" + arguments) + "}}";
    auto got = json::parse(answer(line, options));
    EXPECT_TRUE(got) << line;
    return got ? *got : Json();
  };
  auto refusal = [&](const std::string& tool, const std::string& arguments) {
    Json got = call(tool, arguments);
    if (!arguments.starts_with('{')) {  // no object: the request itself is malformed
      EXPECT_EQ(rpc_code(got), -32602) << tool << " " << arguments << " " << got.dump();
      return rpc_message(got);
    }
    EXPECT_EQ(rpc_code(got), 0) << got.dump();
    EXPECT_TRUE(rpc_is_error(got)) << got.dump();
    return got["result"]["content"][0].value("text", std::string());
  };
  const std::string nul_model = json::write(Json{{"name", "Cy"}, {"model", std::string("opus\0 --x", 9)}});
  const std::string nul_instructions = json::write(Json{{"name", "Cy"}, {"instructions", std::string("be\0", 3)}});
  const std::string long_model = json::write(Json{{"name", "Cy"}, {"model", std::string(140'000, 'm')}});
  struct Case {
    std::string tool, arguments, message;
  } cases[] = {
      {"create_agent", R"({"name":"Cy","provider":7})",
       "invalid args `provider` for command `create_agent`: invalid type: integer `7`, expected a string"},
      {"create_agent", R"({"name":"Cy","model":5})",
       "invalid args `model` for command `create_agent`: invalid type: integer `5`, expected a string"},
      {"create_agent", R"({"name":"Cy","instructions":12345})",
       "invalid args `instructions` for command `create_agent`: invalid type: integer `12345`, expected a string"},
      {"create_agent", R"({"provider":"claude"})",
       "invalid args `name` for command `create_agent`: command create_agent missing required key name"},
      // What the agent's program could not be started with: the commands refuse it too.
      {"create_agent", nul_model, "invalid args `model` for command `create_agent`: must not contain a NUL character"},
      {"create_agent", nul_instructions,
       "invalid args `instructions` for command `create_agent`: must not contain a NUL character"},
      {"create_agent", long_model,
       "invalid args `model` for command `create_agent`: must be at most 131071 bytes, the most one program argument "
       "holds (it is 140000)"},
      {"memory_add", R"({"text":"t","always":"yes"})",
       "invalid args `always` for command `memory_add`: invalid type: string \"yes\", expected a boolean"},
      {"schedule_followup", R"({"note":"n","at":"not a number"})",
       "invalid args `at` for command `schedule_followup`: invalid type: string \"not a number\", expected i64"},
      {"list_agents", "[]", "invalid args `arguments` for command `list_agents`: invalid type: sequence, expected a map"},
      {"list_agents", R"("x")",
       "invalid args `arguments` for command `list_agents`: invalid type: string \"x\", expected a map"},
      {"list_agents", "5", "invalid args `arguments` for command `list_agents`: invalid type: integer `5`, expected a map"},
      {"list_agents", "null", "invalid args `arguments` for command `list_agents`: invalid type: null, expected a map"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.tool, c.arguments), c.message) << c.tool << " " << c.arguments;
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM agents"), "1");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM memories"), "0");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM routines"), "0");

  // Arguments may be left out where none are required; the same calls with good values run.
  EXPECT_EQ(rpc_is_error(call("list_agents", "")), false);
  Json saved = call("memory_add", R"({"text":"The owner likes tea","always":true})");
  EXPECT_EQ(rpc_is_error(saved), false) << saved.dump();
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM memories"), "1");
}

// A question waits for the owner while the agent program's MCP client is gone (killed, or it
// dropped the server): its input ends and nobody reads the answer any more. The question is
// taken back and the bridge ends, as with a cancellation; a client that only closes its input
// and still reads gets the owner's answer.
TEST(BridgeWorkers, AQuestionOfAClientThatHasGoneIsTakenBack) {
  {
    // With nothing in flight the end of the input ends the bridge at once.
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
    ASSERT_EQ(::write(in_write.get(), ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    in_write.reset();
    EXPECT_TRUE(mcp_bridge(in_read.get(), out_write.get(), options_at("/nonexistent/ipc.sock")));
    out_write.reset();
    char buf[256];
    ssize_t n = ::read(out_read.get(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n");
  }
  for (bool reader_gone : {true, false}) {
    SCOPED_TRACE(reader_gone ? "the client has gone" : "the client still reads");
    TestEngine engine;
    engine.add_agent(pellakin::testing::AgentSpec{.id = "a1", .name = "Ada"});
    ASSERT_TRUE(start_ipc_server(engine.core()));
    auto options = options_at(ipc_socket_path(*engine.core()).string());
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
    Result<void> ended = fail("not ended");
    std::atomic<bool> done{false};
    std::thread bridge([&] {
      ended = mcp_bridge(in_read.get(), out_write.get(), options);
      out_write.reset();
      done = true;
    });
    const std::string ask =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ask_user","arguments":{"question":"Ship it?"}}})" "\n";
    ASSERT_EQ(::write(in_write.get(), ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    const bool asked = pellakin::testing::eventually(
        [&] { return engine.scalar("SELECT COUNT(*) FROM approvals WHERE status = 'pending'") == "1"; });
    in_write.reset();
    if (reader_gone) out_read.reset();
    if (asked && reader_gone) {
      EXPECT_TRUE(pellakin::testing::eventually(
          [&] { return engine.scalar("SELECT status FROM approvals") == "expired"; }, std::chrono::seconds(30)))
          << "the question still waits for a client that has gone";
      EXPECT_TRUE(pellakin::testing::eventually([&] { return done.load(); }, std::chrono::seconds(30)));
    }
    // Answered where it still waits (the bridge would wait its hour otherwise).
    if (engine.scalar("SELECT status FROM approvals") == "pending") {
      const int64_t id = std::stoll(engine.scalar("SELECT id FROM approvals"));
      EXPECT_TRUE(approvals::answer_approval_row(*engine.core(), id, "answer", std::string("yes"), false));
    }
    bridge.join();
    ASSERT_TRUE(asked);
    if (!reader_gone) {
      EXPECT_TRUE(ended) << ended.error();
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = ::read(out_read.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
      EXPECT_EQ(got, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"yes","type":"text"}],"isError":false}})" "\n");
      EXPECT_EQ(engine.scalar("SELECT status FROM approvals"), "answered");
    }
  }
}

}  // namespace
}  // namespace pellakin::ipc
