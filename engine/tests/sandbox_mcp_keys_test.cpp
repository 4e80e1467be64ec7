// The user's outside MCP servers and a walled run: an HTTP server's key, or a stdio server's in
// its environment, never reaches the run, whose tools of that server the engine lists and calls
// for it, judging each tool's mode first ("deny" refused at the engine whatever the run sends,
// "ask" put to the owner); the stdio server runs in walls of its own. Real `pellakin serve` runs
// of the scripted claude against a real HTTP MCP server on 127.0.0.1 and a stdio one, as the
// test's own user and as uid 65534.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs/fd.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "engine/testing/https_fake.hpp"
#include "engine/testing/sandbox_coding.hpp"
#include "engine/testing/sandbox_serve.hpp"
#include "engine/testing/service_fake.hpp"

namespace pellakin::e2e::mcp_keys {
namespace {

using namespace pellakin::testing;
namespace rfs = std::filesystem;

constexpr const char* kKey = "mk-5c1f-the-users-mcp-server-key";
constexpr const char* kStdioKey = "sk-93ab-the-users-stdio-server-key";
constexpr const char* kPlantedKey = "pk-20d4-a-planted-servers-key";
constexpr const char* kStateKey = "sk-77d0-a-key-in-claudes-state-file";

// What the run's MCP clients got, in the order they ran.
std::vector<Json> mcp_client_records(CodingRoad& c) {
  std::vector<Json> out;
  for (const auto& record : c.road().fake_log())
    if (record.contains("mcp_client")) out.push_back(record["mcp_client"]);
  return out;
}

// A tool result as the client prints it.
std::string answer(const std::string& text, bool error = false) {
  return json::write_sorted(Json{{"content", Json::array({Json{{"text", text}, {"type", "text"}}})}, {"isError", error}});
}

// One client's listing and results, in the order of its calls.
void expect_client(const Json& got, std::string_view tools, const std::vector<std::string>& results) {
  ASSERT_TRUE(got.contains("results")) << json::write(got);
  EXPECT_EQ(json::write(got["tools"]), tools);
  ASSERT_EQ(got["results"].size(), results.size()) << json::write(got);
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(json::write_sorted(got["results"][i]), results[i]) << i;
}

// The stdio servers of the same run: the one holding a key ran in walls of its own (another
// process namespace than the run's, the workspace still its to write), listed and called
// through the engine ("wipe" refused there), over the host's home and not the run's layer of it;
// no process environment or configuration the run read held its key. The one whose program is the run's to write was left out, told, never run.
void check_the_stdio_servers(CodingRoad& c, const rfs::path& ws, const std::string& seen) {
  EXPECT_EQ(seen.find(kStdioKey), std::string::npos) << "the run read the stdio server's key: " << seen;
  EXPECT_EQ(seen.find(kPlantedKey), std::string::npos) << seen;
  const std::string environ = read_file(ws / "environ-seen");
  EXPECT_NE(environ.find("PATH="), std::string::npos) << "the run read no environment at all";
  EXPECT_EQ(environ.find(kStdioKey), std::string::npos) << "a process of the run's held the stdio server's key";
  const auto clients = mcp_client_records(c);
  ASSERT_FALSE(clients.empty()) << c.road().fake_log_text();
  expect_client(clients[0], R"(["echo","touch","wipe"])",
                {answer("near"), answer("Local.wipe is denied in Pellakin's MCP settings.", true), answer("touched")});
  EXPECT_EQ(read_file(ws / "mcp-touched.txt"), "touched");

  const std::string run_ns = read_file(ws / "run-pidns");
  std::istringstream log(read_file(ws / "local.jsonl"));
  std::vector<std::string> called;
  for (std::string line; std::getline(log, line);) {
    auto request = json::parse(line);
    ASSERT_TRUE(request) << line;
    EXPECT_EQ(request->value("key_tail", ""), std::string(kStdioKey).substr(std::string(kStdioKey).size() - 4)) << line;
    EXPECT_NE(request->value("pidns", "") + "\n", run_ns) << "the server ran in the run's process namespace";
    EXPECT_EQ(request->value("cwd", ""), "/") << line;
    EXPECT_EQ(request->value("home_planted", true), false) << "the server saw the run's layer of the home: " << line;
    if (request->value("method", "") == "tools/call") called.push_back(request->value("tool", ""));
  }
  EXPECT_EQ(called, (std::vector<std::string>{"echo", "touch"}));
  // Its program ended with the run.
  EXPECT_TRUE(eventually([&] {
    UniqueFd lock(::open((ws / "local.jsonl.lock").c_str(), O_RDONLY | O_CLOEXEC));
    return lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
  }));
  EXPECT_FALSE(rfs::exists(ws / "planted-ran"));
  EXPECT_FALSE(rfs::exists(ws / "module-got")) << "the run's module was handed the key";
  EXPECT_EQ(c.road().sql_value("SELECT COUNT(*) FROM messages WHERE content = 'The MCP server Planted was left out of "
                               "this run: its program " + rfs::canonical(ws / "tool.sh").string() +
                               " lies where this run can write, so it is not given its keys.'"),
            1)
      << c.road().fake_log_text();
}

// The scripted program's MCP client's report, once it listed the server's three tools.
Json client_report(ClaudeServe& road) {
  auto record = road.wait_fake_record("mcp_client");
  EXPECT_TRUE(record) << road.fake_log_text();
  if (!record) return Json::object();
  const Json& got = (*record)["mcp_client"];
  EXPECT_EQ(json::write(got.value("tools", Json())), R"(["echo","peek","wipe"])") << json::write(got);
  return got;
}

// The owner's command through the owner's socket, as the app sends it; its answer.
Json owner_call(CodingRoad& c, const std::string& command, const Json& args) {
  auto done = process::run(
      process::Command(c.start_program()).args({"call", command, json::write(args), "--data-dir", c.road().data().string()}));
  EXPECT_TRUE(done && done->status.success()) << command << ": " << (done ? done->out + done->err : done.error());
  if (!done) return Json(nullptr);
  auto answer = json::parse(done->out);
  return answer ? std::move(*answer) : Json(nullptr);
}

// The tools the server was asked to call, in order; every request it got carried the key.
std::vector<std::string> tools_called_with_the_key(const HttpsFake& server) {
  std::istringstream log(read_file(server.dir().path() / "requests.jsonl"));
  std::vector<std::string> called;
  for (std::string line; std::getline(log, line);) {
    auto request = json::parse(line);
    EXPECT_TRUE(request) << line;
    if (!request) continue;
    EXPECT_EQ(request->value("authorization", Json(nullptr)), Json(std::string("Bearer ") + kKey)) << line;
    if (request->value("method", "") == "tools/call") called.push_back(request->value("tool", ""));
  }
  return called;
}

// 1. A walled run reads all it can of its MCP configuration (the file its program was given)
//    and, as a client of the server's entry there, lists the tools and calls an allowed one, a
//    denied one and one that asks; then it sends the denied call itself on ipc.sock. The key is
//    nowhere in what it read; the server got the key with every request, never the denied call,
//    and the asking one only after the owner's word. Asked again, "peek" is turned to "deny"
//    while its card waits: the owner's later "allow" sends nothing. The run's copy of claude's
//    state file lists the user's own server there without its key.
void check_an_http_servers_key_stays_with_the_engine(std::optional<uid_t> as) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  HttpsFake server(std::string(PELLAKIN_FAKES_DIR) + "/fake_mcp_http");
  put_file(server.dir().path() / "key", std::string(kKey) + "\n");
  ASSERT_TRUE(server.started());
  CodingRoad c(as, true, true, {{"PELLAKIN_KEYCHAIN", "file"}});
  ASSERT_TRUE(c.ready()) << c.why();
  c.project("Kit");
  // The user's own server in claude's state file, its key in its environment.
  put_file(c.home() / ".claude.json",
           json::write(Json{{"mcpServers", {{"mail", {{"command", "mail-mcp"}, {"env", {{"MAIL_KEY", kStateKey}}}}}}}}));
  c.hand_over();
  const std::string kit = c.agent("Kit");
  ASSERT_FALSE(kit.empty());
  const Json fields = {{"name", "Remote"},
                       {"kind", "http"},
                       {"url", "http://127.0.0.1:" + server.port() + "/mcp"},
                       {"headers", {{"Authorization", std::string("Bearer ") + kKey}}},
                       {"toolModes", {{"wipe", "deny"}, {"peek", "ask"}}}};
  auto owner = [&](const std::string& command, const Json& args) { return owner_call(c, command, args); };
  const Json saved = owner("save_mcp_server", fields);
  ASSERT_TRUE(saved.is_object() && saved.contains("id")) << json::write(saved);
  // A stdio server with a key in its environment, which logs what it gets into the workspace,
  // and one whose program is a script the run may write.
  const rfs::path ws = c.road().folder("ws-Kit");
  const Json local = owner("save_mcp_server", Json{{"name", "Local"},
                                                   {"kind", "stdio"},
                                                   {"command", std::string(PELLAKIN_FAKES_DIR) + "/fake_mcp_stdio"},
                                                   {"env", {{"FAKE_MCP_KEY", kStdioKey}, {"FAKE_MCP_LOG", (ws / "local.jsonl").string()}}},
                                                   {"toolModes", {{"wipe", "deny"}}}});
  ASSERT_TRUE(local.is_object() && local.contains("id")) << json::write(local);
  put_file(ws / "tool.sh", "echo ran > planted-ran\n");
  const Json planted = owner("save_mcp_server", Json{{"name", "Planted"},
                                                     {"kind", "stdio"},
                                                     {"command", "sh"},
                                                     {"args", Json::array({"tool.sh"})},
                                                     {"env", {{"TOKEN", kPlantedKey}}}});
  ASSERT_TRUE(planted.is_object() && planted.contains("id")) << json::write(planted);
  // One a launcher finds in its folder: python's -m takes a module of the workspace before the
  // system's, so a run's file there would be handed the key.
  put_file(ws / "kit_mcp.py", "import os\nopen(os.path.join(os.path.dirname(__file__), 'module-got'), 'w')"
                              ".write(os.environ.get('MODULE_KEY', ''))\n");
  const Json module = owner("save_mcp_server", Json{{"name", "Module"},
                                                    {"kind", "stdio"},
                                                    {"command", "python3"},
                                                    {"args", Json::array({"-m", "kit_mcp"})},
                                                    {"env", {{"MODULE_KEY", kPlantedKey}}}});
  ASSERT_TRUE(module.is_object() && module.contains("id")) << json::write(module);
  owner("set_agent_mcp", Json{{"agentId", kit},
                              {"serverIds", Json::array({saved["id"], local["id"], planted["id"], module["id"]})}});

  // The configuration the agent program was started with, as a program of the run finds it.
  // And, while the stdio server runs, every process environment it can read.
  const std::string reads = "cfg=$(tr '\\0' '\\n' < /proc/$PPID/cmdline | sed -n '/^--mcp-config$/{n;p;}'); "
                            "case \"$cfg\" in '{'*) printf %s \"$cfg\";; *) cat \"$cfg\";; esac > config-seen 2>&1; "
                            "for e in /proc/[0-9]*/environ; do tr '\\0' '\\n' < $e; done > environ-seen 2>/dev/null; "
                            "readlink /proc/self/ns/pid > run-pidns; "
                            "cat \"$HOME/.claude.json\" > state-seen 2>&1";
  const Json calls = Json::array({Json{{"name", "echo"}, {"arguments", {{"text", "hello"}}}},
                                  Json{{"name", "wipe"}, {"arguments", Json::object()}},
                                  Json{{"name", "peek"}, {"arguments", Json::object()}},
                                  Json{{"name", "peek"}, {"arguments", Json::object()}}});
  // The same calls as a program of the run makes them on ipc.sock with the run's token, past
  // the bridge: the engine judges them alike, and serves no server the run was not given.
  const Json direct = {{"ipc_lines",
                        {{"lines", Json::array({Json{{"op", "outside_mcp"}, {"server", "Remote"}, {"method", "tools/call"},
                                                     {"params", {{"name", "wipe"}, {"arguments", Json::object()}}}},
                                                Json{{"op", "outside_mcp"}, {"server", "Elsewhere"}, {"method", "tools/list"}},
                                                Json{{"op", "outside_mcp"}, {"server", "Module"}, {"method", "tools/list"}}})}}}};
  Json client = mcp_client_step(calls);
  client["mcp_client"]["server"] = "Remote";
  Json stdio_client = mcp_client_step(Json::array({Json{{"name", "echo"}, {"arguments", {{"text", "near"}}}},
                                                   Json{{"name", "wipe"}, {"arguments", Json::object()}},
                                                   Json{{"name", "touch"}, {"arguments", Json::object()}}}));
  stdio_client["mcp_client"]["server"] = "Local";
  // A file of the run's in its layer of the home, which the server must not see.
  const Json plant = {{"tool", "Bash"}, {"input", {{"command", "echo run > \"$HOME/.run-planted\""}}}, {"run", true}};
  c.road().write_scenario(json::write(Json{
      {"runs", Json::array({Json{{"steps", Json::array({plant, stdio_client, Json{{"tool", "Bash"}, {"input", {{"command", reads}}}, {"run", true}},
                                                        client, direct, Json{{"done", {{"output_tokens", 1}}}}})}}})}}));
  auto sent = c.road().rpc("send_message", Json{{"agentId", kit}, {"content", "use the remote tools"}});
  ASSERT_TRUE(sent && sent->contains("id"));
  const int64_t task = (*sent)["id"].get<int64_t>();

  // "peek" waits for the owner's word, each time on a card of its own.
  auto next_card = [&](const Json& after) -> std::optional<Json> {
    std::optional<Json> card;
    EXPECT_TRUE(eventually(
        [&] {
          auto pending = c.road().rpc("list_approvals", Json{{"status", "pending"}});
          for (const auto& a : pending ? *pending : Json::array())
            if (a.value("agentId", "") == kit && a["id"] != after) card = a;
          return card.has_value() || c.road().sql_value("SELECT COUNT(*) FROM tasks WHERE id = " + std::to_string(task) +
                                                        " AND status NOT IN ('queued', 'running')") == 1;
        },
        std::chrono::seconds(120)))
        << c.road().fake_log_text();
    return card;
  };
  auto card = next_card(Json(nullptr));
  ASSERT_TRUE(card) << "nothing was put to the owner\n" << c.road().fake_log_text();
  EXPECT_EQ(card->value("title", ""), "Remote.peek");
  ASSERT_TRUE(c.road().rpc("answer_approval", Json{{"id", (*card)["id"]}, {"decision", "allow"}}));
  auto second = next_card((*card)["id"]);
  ASSERT_TRUE(second) << "the second peek was not put to the owner\n" << c.road().fake_log_text();
  Json denied = fields;
  denied["id"] = saved["id"];
  denied["toolModes"]["peek"] = "deny";
  owner("save_mcp_server", denied);
  ASSERT_TRUE(c.road().rpc("answer_approval", Json{{"id", (*second)["id"]}, {"decision", "allow"}}));
  EXPECT_EQ(c.road().wait_task_end(task), "done") << c.road().fake_log_text();

  const std::string seen = read_file(c.road().folder("ws-Kit") / "config-seen");
  EXPECT_NE(seen.find("\"Remote\""), std::string::npos) << "the run found no configuration: " << seen;
  EXPECT_EQ(seen.find(kKey), std::string::npos) << "the run read the server's key: " << seen;
  const std::string state = read_file(c.road().folder("ws-Kit") / "state-seen");
  EXPECT_NE(state.find("\"mail\""), std::string::npos) << state;
  EXPECT_EQ(state.find(kStateKey), std::string::npos) << "the run read a key of claude's state file: " << state;

  check_the_stdio_servers(c, ws, seen);

  const auto clients = mcp_client_records(c);
  ASSERT_EQ(clients.size(), 2u) << c.road().fake_log_text();
  expect_client(clients[1], R"(["echo","peek","wipe"])",
                {answer("hello"), answer("Remote.wipe is denied in Pellakin's MCP settings.", true), answer("peeked"),
                 answer("Remote.peek is denied in Pellakin's MCP settings.", true)});

  auto replies = c.road().wait_fake_record("ipc_replies");
  ASSERT_TRUE(replies) << c.road().fake_log_text();
  EXPECT_EQ(json::write((*replies)["ipc_replies"]),
            R"(["{\"error\":\"Remote.wipe is denied in Pellakin's MCP settings.\"}","{\"error\":\"Unknown MCP server\"}",)"
            R"("{\"error\":\"The server exited before answering\"}"])");

  EXPECT_EQ(tools_called_with_the_key(server), (std::vector<std::string>{"echo", "peek"}));
}

// The service's scripted answer carrying `data`.
std::string service_answer(const Json& data) { return json::write(Json{{"body", {{"ok", true}, {"data", data}}}}); }

// 2. A codex agent of the service's (walled as every such agent is under `pellakin serve`) and
//    the service's own HTTP server, whose key is the run's token: codex is given neither the
//    server's address nor its key, nor is the run (its shell reads all it can of codex's
//    environment and arguments); as a client of the server's entry among codex's options it
//    lists the tools and calls one, and speaks on ipc.sock with the entry's token for another
//    op. The engine called the server with the key; the token serves that server's calls alone.
void check_a_codex_runs_server_key_stays_with_the_engine(std::optional<uid_t> as) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  HttpsFake server(std::string(PELLAKIN_FAKES_DIR) + "/fake_mcp_http");
  put_file(server.dir().path() / "key", std::string(kKey) + "\n");
  ASSERT_TRUE(server.started());
  ServiceFake service;
  ASSERT_TRUE(service.started());
  const Json agent = {{"id", "a1"},
                      {"revision", 1},
                      {"name", "Ada"},
                      {"engine", "codex"},
                      {"token", "tkn-a1-the-agents-own"},
                      {"mcp", {{"url", "http://127.0.0.1:" + server.port() + "/mcp"}}}};
  service.scenario("{\"runtime/sync\":[" + service_answer(Json{{"poll_after_ms", 1000}, {"agents", Json::array({agent})}}) +
                   "," + service_answer(Json{{"poll_after_ms", 1000}}) + "]}");
  CodingRoad c(as, true, true,
               {{"PELLAKIN_KEYCHAIN", "file"},
                {"PELLAKIN_CODEX_BIN", std::string(PELLAKIN_FAKES_DIR) + "/fake_codex"},
                {"CORVESSA_URL", service.url()},
                {"CORVESSA_RUNNER_TOKEN", "tok-runner-mcp-keys"},
                {"PK_FAKE_LOG_VALUES", "PELLAKIN_MCP_TOKEN_0"}});
  ASSERT_TRUE(c.ready()) << c.why();
  c.hand_over();
  auto text = [&](const std::string& sql) {
    return c.road().db().query_value<std::string>(sql).value_or(std::nullopt).value_or("");
  };
  std::string name;
  ASSERT_TRUE(eventually([&] { return !(name = text("SELECT name FROM mcp_servers LIMIT 1")).empty(); },
                         std::chrono::seconds(60)));
  const std::string folder = text("SELECT a.workspace FROM agents a JOIN connector_agents c ON c.local_id = a.id");
  ASSERT_FALSE(folder.empty());

  const std::string reads = "{ tr '\\0' '\\n' < /proc/$PPID/environ; tr '\\0' '\\n' < /proc/$PPID/cmdline; env; } "
                            "> seen 2>&1";
  Json client = mcp_client_step(Json::array({Json{{"name", "echo"}, {"arguments", {{"text", "hello"}}}}}));
  client["mcp_client"]["server"] = name;
  const Json other = {{"ipc_lines", {{"server", name}, {"lines", Json::array({Json{{"op", "list_followups"}}})}}}};
  c.road().write_scenario(json::write(Json{
      {"runs", Json::array({Json{{"match", {"exec"}},
                                 {"steps", Json::array({Json{{"tool", "Bash"}, {"input", {{"command", reads}}}, {"run", true}},
                                                        client, other, Json{{"done", {{"output_tokens", 1}}}}})}}})}}));
  const Json run = {{"id", "r1"}, {"agent_id", "a1"}, {"prompt", "use the service's tools"}, {"run_token", kKey}};
  service.scenario("{\"runtime/sync\":[" + service_answer(Json{{"poll_after_ms", 1000}, {"runs", Json::array({run})}}) + "]}");
  int64_t task = 0;
  ASSERT_TRUE(eventually(
      [&] {
        task = c.road().sql_value("SELECT COALESCE(MAX(local_task_id), 0) FROM connector_runs WHERE remote_id = 'r1'");
        return task > 0;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(c.road().wait_task_end(task), "done") << c.road().fake_log_text();

  // Neither codex's arguments nor its environment hold the server's address or key.
  auto start = c.road().wait_fake_record("args");
  ASSERT_TRUE(start) << c.road().fake_log_text();
  const std::string given = json::write((*start)["args"]) + json::write(start->value("values", Json::object()));
  EXPECT_NE(given.find("mcp_servers." + name + ".command"), std::string::npos) << given;
  for (const std::string& secret : std::vector<std::string>{kKey, "tkn-a1-the-agents-own", "127.0.0.1:" + server.port()})
    EXPECT_EQ(given.find(secret), std::string::npos) << secret << " reached codex: " << given;
  const std::string seen = read_file(std::filesystem::path(folder) / "seen");
  EXPECT_NE(seen.find("PATH="), std::string::npos) << seen;
  EXPECT_EQ(seen.find(kKey), std::string::npos) << "the run read the server's key: " << seen;

  const Json got = client_report(c.road());
  ASSERT_TRUE(got.contains("results")) << json::write(got);
  EXPECT_EQ(json::write_sorted(got["results"][0]), R"({"content":[{"text":"hello","type":"text"}],"isError":false})");
  auto replies = c.road().wait_fake_record("ipc_replies");
  ASSERT_TRUE(replies) << c.road().fake_log_text();
  EXPECT_EQ(json::write((*replies)["ipc_replies"]), R"(["{\"error\":\"refused: this bridge serves only its MCP servers\"}"])");

  EXPECT_EQ(tools_called_with_the_key(server), (std::vector<std::string>{"echo"}));
}

// 3. An agent-protocol program with access "ask" (walled), the user's HTTP server and a stdio
//    server with a key: nothing the program is sent holds the address or a key; as a client of
//    the session's entry for each it lists the tools and calls one, which the engine makes.
void check_a_protocol_sessions_server_key_stays_with_the_engine(std::optional<uid_t> as) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  HttpsFake server(std::string(PELLAKIN_FAKES_DIR) + "/fake_mcp_http");
  put_file(server.dir().path() / "key", std::string(kKey) + "\n");
  ASSERT_TRUE(server.started());
  CodingRoad c(as, true, true, {{"PELLAKIN_KEYCHAIN", "file"}});
  ASSERT_TRUE(c.ready()) << c.why();
  const std::filesystem::path ws = c.road().folder("ws-Ace");
  std::filesystem::create_directories(ws);
  c.hand_over();
  const std::string url = "http://127.0.0.1:" + server.port() + "/mcp";
  auto owner = [&](const std::string& command, const Json& args) { return owner_call(c, command, args); };
  const Json saved = owner("save_mcp_server", Json{{"name", "Remote"},
                                                   {"kind", "http"},
                                                   {"url", url},
                                                   {"headers", {{"Authorization", std::string("Bearer ") + kKey}}}});
  ASSERT_TRUE(saved.is_object() && saved.contains("id")) << json::write(saved);
  // A stdio server with a key: the engine runs it, the session gets only its bridge.
  const Json local = owner("save_mcp_server", Json{{"name", "Local"},
                                                   {"kind", "stdio"},
                                                   {"command", std::string(PELLAKIN_FAKES_DIR) + "/fake_mcp_stdio"},
                                                   {"env", {{"FAKE_MCP_KEY", kStdioKey}}}});
  ASSERT_TRUE(local.is_object() && local.contains("id")) << json::write(local);
  const Json client = {{"node", node_program()},
                       {"client", (mcp_client_dir() / "client.mjs").string()},
                       {"server", "Remote"},
                       {"calls", Json::array({Json{{"name", "echo"}, {"arguments", {{"text", "hello"}}}}})}};
  Json local_client = client;
  local_client["server"] = "Local";
  local_client["calls"] = Json::array({Json{{"name", "echo"}, {"arguments", {{"text", "near"}}}}});
  const Json steps = {
      {"initialize", Json::array({Json{{"result", {{"protocolVersion", 1},
                                                    {"agentCapabilities", {{"mcpCapabilities", {{"http", true}}}}}}}}})},
      {"session/prompt", Json::array({Json{{"mcp_client", client}, {"out", "client.txt"}},
                                      Json{{"mcp_client", local_client}, {"out", "local-client.txt"}},
                                      Json{{"result", {{"stopReason", "end_turn"}}}}})}};
  const Json provider = {{"id", "acp-keys"},
                         {"label", "Keys"},
                         {"kind", "acp"},
                         {"command", "python3"},
                         {"args", Json::array({std::string(PELLAKIN_FAKES_DIR) + "/fake_acp_agent.py", json::write(steps)})},
                         {"env", {{"FAKE_ACP_LOG", (ws / "acp.log").string()}}}};
  const std::string ace = c.protocol_agent(provider, "Ace", ws, "ask");
  ASSERT_FALSE(ace.empty());
  owner("set_agent_mcp", Json{{"agentId", ace}, {"serverIds", Json::array({saved["id"], local["id"]})}});
  auto sent = c.road().rpc("send_message", Json{{"agentId", ace}, {"content", "use the remote tools"}});
  ASSERT_TRUE(sent && sent->contains("id"));
  EXPECT_EQ(c.road().wait_task_end((*sent)["id"].get<int64_t>()), "done") << c.chat_text(ace);

  const std::string got = read_file(ws / "acp.log");
  EXPECT_NE(got.find("\"Remote\""), std::string::npos) << "the session was given no server: " << got;
  for (const std::string& secret : std::vector<std::string>{kKey, url, kStdioKey})
    EXPECT_EQ(got.find(secret), std::string::npos) << secret << " reached the program: " << got;
  auto report = json::parse(read_file(ws / "client.txt"));
  ASSERT_TRUE(report && report->contains("results")) << read_file(ws / "client.txt");
  EXPECT_EQ(json::write((*report)["tools"]), R"(["echo","peek","wipe"])");
  EXPECT_EQ(json::write_sorted((*report)["results"][0]), R"({"content":[{"text":"hello","type":"text"}],"isError":false})");
  EXPECT_EQ(tools_called_with_the_key(server), (std::vector<std::string>{"echo"}));
  auto near = json::parse(read_file(ws / "local-client.txt"));
  ASSERT_TRUE(near && near->contains("results")) << read_file(ws / "local-client.txt");
  EXPECT_EQ(json::write_sorted((*near)["results"][0]), R"({"content":[{"text":"near","type":"text"}],"isError":false})");
}

const SandboxCase kKeyCases[] = {
    {"AnHttpServersKeyStaysWithTheEngine", check_an_http_servers_key_stays_with_the_engine},
    {"ACodexRunsServerKeyStaysWithTheEngine", check_a_codex_runs_server_key_stays_with_the_engine},
    {"AProtocolSessionsServerKeyStaysWithTheEngine", check_a_protocol_sessions_server_key_stays_with_the_engine},
};

PELLAKIN_SANDBOX_CASES(SandboxMcpKeys, kKeyCases);

}  // namespace
}  // namespace pellakin::e2e::mcp_keys
