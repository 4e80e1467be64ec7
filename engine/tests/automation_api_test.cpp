// The automation API end to end: `pellakin serve` with the API switched on by its host command,
// reached with curl and raw sockets on 127.0.0.1 through the connection files, the fake claude
// answering the tasks it queues, and ical.js reading its calendar feed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "base/fs/files.hpp"
#include "base/process/process.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

int automation_mode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The API of a served engine, found through its connection files.
struct AutomationApi {
  std::string url, token;
  uint16_t port = 0;

  explicit AutomationApi(const std::filesystem::path& data) {
    auto u = fs::read_file(data / "automation" / "url");
    auto t = fs::read_file(data / "automation" / "token");
    if (!u || !t || u->size() < 2 || t->size() < 2) return;
    url = u->substr(0, u->size() - 1);
    token = t->substr(0, t->size() - 1);
    port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  // curl's -i output: the head as received, then the body.
  std::string curl(std::vector<std::string> args) const {
    process::Command cmd("curl");
    cmd.arg("-sS").arg("-i");
    for (auto& a : args) cmd.arg(std::move(a));
    auto out = process::run(std::move(cmd));
    return out ? out->out : "curl failed: " + out.error();
  }
  std::string authed(const std::string& method, const std::string& path, const std::string& body = "") const {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + token, url + path};
    if (method == "POST") {
      args.push_back("--data-binary");
      args.push_back(body);
      args.push_back("-H");
      args.push_back("Content-Type:");
    }
    return curl(args);
  }
  Json json_of(const std::string& reply) const {
    auto j = json::parse(body_of(reply));
    return j ? *j : Json();
  }
};

// serve with the API on and these agents on its list (by name); ids by name.
std::map<std::string, std::string> automation_switch_on(ClaudeServe& road, const std::vector<std::string>& listed,
                                                        const std::vector<std::string>& others = {}) {
  std::map<std::string, std::string> ids;
  for (const auto& n : listed) ids[n] = road.add_agent(n);
  for (const auto& n : others) ids[n] = road.add_agent(n);
  road.stop(SIGTERM);
  const std::string data = road.data().string();
  run_engine({"serve", "automation", "on", "--data-dir", data});
  for (const auto& n : listed) run_engine({"serve", "automation", "agent", ids[n], "on", "--data-dir", data});
  road.restart();
  return ids;
}

TEST(AutomationApi, FilesPortAndTheSwitchAcrossRestarts) {
  ClaudeServe road(R"({"steps": [{"done": {}}]})");
  ASSERT_TRUE(road.ready()) << road.why();
  EXPECT_FALSE(std::filesystem::exists(road.data() / "automation"));
  automation_switch_on(road, {"Ada"});
  const auto dir = road.data() / "automation";
  EXPECT_EQ(automation_mode(dir), 0700);
  for (const char* f : {"url", "token", "headers"}) EXPECT_EQ(automation_mode(dir / f), 0600) << f;
  AutomationApi api(road.data());
  ASSERT_NE(api.port, 0) << road.why();
  EXPECT_EQ(api.token.size(), 64u);
  EXPECT_EQ(api.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fs::read_file(dir / "token").value(), api.token + "\n");
  EXPECT_EQ(fs::read_file(dir / "headers").value(), "Authorization: Bearer " + api.token + "\n");
  EXPECT_EQ(road.db().query_value<std::string>("SELECT value FROM settings WHERE key = 'automationPort'").value(),
            std::to_string(api.port));
  EXPECT_EQ(status_of(api.authed("GET", "/v1/agents")), 200);

  ASSERT_TRUE(road.restart());
  EXPECT_EQ(AutomationApi(road.data()).url, api.url) << "the chosen port is used again";

  road.stop(SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(dir)) << "a clean stop removes the files and their folder";
  run_engine({"serve", "automation", "off", "--data-dir", road.data().string()});
  ASSERT_TRUE(road.restart());
  EXPECT_FALSE(std::filesystem::exists(dir)) << "off removes the files and their folder";
  EXPECT_EQ(road.db().query_value<std::string>("SELECT value FROM settings WHERE key = 'automationToken'").value(),
            api.token);
  HttpClient gone(api.port, 1);
  EXPECT_FALSE(gone.connected());
}

// A local program that opens 100 connections from another address and sends nothing holds at
// most its share of the places: the others are closed at once, without the wait for the head's
// time limit, and a client on this address is answered meanwhile.
TEST(AutomationApi, IdleConnectionsOfOneAddressTakeOnlyTheirShare) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  automation_switch_on(road, {});
  AutomationApi api(road.data());
  ASSERT_NE(api.port, 0) << road.why();
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<HttpClient>(api.port, 10, "127.0.0.2"));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  EXPECT_EQ(status_of(api.authed("GET", "/v1/agents")), 200);
  int timed_out = 0, closed_at_once = 0;
  for (auto& c : idle) {
    std::string reply = c->read_to_end(std::chrono::seconds(30));
    if (status_of(reply) == 408) ++timed_out;
    else if (reply.empty() && c->closed_by_peer()) ++closed_at_once;
  }
  EXPECT_GT(closed_at_once, 0) << timed_out << " timed out";
  EXPECT_EQ(timed_out + closed_at_once, 100);
}

TEST(AutomationApi, RefusalsInTheirOrderWithTheirExactBytes) {
  ClaudeServe road(R"({"steps": [{"done": {}}]})");
  ASSERT_TRUE(road.ready()) << road.why();
  automation_switch_on(road, {"Ada"});
  AutomationApi api(road.data());
  ASSERT_NE(api.port, 0) << road.why();
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", api.port);
  const std::string auth = "Authorization: Bearer " + api.token + "\r\n";

  // Silence and half a body run beside the rest: 408 after 3 and after 10 seconds.
  HttpClient silent(api.port, 20);
  HttpClient half(api.port, 20);
  half.send("POST /v1/agents/x/messages HTTP/1.1\r\n" + host + auth + "Content-Length: 10\r\n\r\n{\"c");

  EXPECT_EQ(api.curl({api.url + "/v1/agents"}),
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 36\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"
            "{\"error\":\"Missing or invalid token\"}");
  std::string del = api.curl({"-X", "DELETE", api.url + "/v1/agents"});
  EXPECT_EQ(status_of(del), 405);
  EXPECT_TRUE(has_header(del, "Allow: GET")) << del;
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"-H", "Origin: http://127.0.0.1", "-H", "Authorization: Bearer " + api.token, api.url + "/v1/agents"},
       "403 {\"error\":\"Browser requests are refused\"}"},
      {{"-H", "Host: localhost", "-H", "Authorization: Bearer " + api.token, api.url + "/v1/agents"},
       "403 {\"error\":\"Invalid Host header\"}"},
      {{"-H", "Transfer-Encoding: chunked", "--data-binary", "{}", api.url + "/v1/agents/x/messages"},
       "400 {\"error\":\"Transfer-Encoding is not supported\"}"},
      {{"-H", "Authorization: Bearer " + api.token, api.url + "/v1/agents/"}, "404 {\"error\":\"Not found\"}"},
      {{"-X", "POST", api.url + "/v1/agents/x/messages"}, "401 {\"error\":\"Missing or invalid token\"}"},
      {{"-H", "Authorization: Bearer " + api.token, api.url + "/feed/wrong.ics"}, "404 {\"error\":\"Not found\"}"},
  };
  for (const auto& [args, want] : refusals) {
    std::string reply = api.curl(args);
    EXPECT_EQ(std::to_string(status_of(reply)) + " " + body_of(reply), want) << reply;
  }
  EXPECT_EQ(body_of(http_exchange(api.port, "GET /v1/agents HTTP/1.0\r\n" + host + auth + "\r\n")),
            "{\"error\":\"Bad request\"}");

  // A 16,384-byte head passes however it is split; one byte more is too large.
  auto padded = [&](std::size_t total) {
    std::string head = "GET /v1/agents HTTP/1.1\r\n" + host + auth + "X-Pad: ";
    head += std::string(total - head.size() - 4, 'p');
    return head + "\r\n\r\n";
  };
  const std::string exact = padded(16384);
  for (std::size_t piece : {std::size_t{1} << 14, std::size_t{4093}, std::size_t{1000}}) {
    HttpClient c(api.port);
    for (std::size_t i = 0; i < exact.size(); i += piece) c.send(exact.substr(i, piece));
    EXPECT_EQ(status_of(c.read_to_end()), 200) << piece;
  }
  EXPECT_EQ(body_of(http_exchange(api.port, padded(16385))), "{\"error\":\"Headers are too large\"}");

  EXPECT_EQ(body_of(silent.read_to_end(std::chrono::seconds(20))), "{\"error\":\"Request timed out\"}");
  EXPECT_EQ(body_of(half.read_to_end(std::chrono::seconds(20))), "{\"error\":\"Request timed out\"}");
}

TEST(AutomationApi, RoutesQueueWorkAndAnswerOnlyForListedAgents) {
  ClaudeServe road(R"({"steps": [{"text": "the answer"}, {"done": {}}]})");
  ASSERT_TRUE(road.ready()) << road.why();
  auto ids = automation_switch_on(road, {"Ada"}, {"Bo"});
  AutomationApi api(road.data());
  ASSERT_NE(api.port, 0) << road.why();
  const std::string ada = ids["Ada"], bo = ids["Bo"];

  Json agents = api.json_of(api.authed("GET", "/v1/agents"));
  ASSERT_EQ(agents.size(), 1u) << json::write(agents);
  EXPECT_EQ(agents[0]["id"], ada);
  EXPECT_EQ(agents[0]["name"], "Ada");
  EXPECT_EQ(status_of(api.authed("POST", "/v1/agents/" + bo + "/messages", R"({"content":"hi"})")), 404);
  EXPECT_EQ(api.json_of(api.authed("POST", "/v1/agents/" + ada + "/messages", R"({"content":"   "})")),
            Json({{"error", "content must not be blank"}}));

  std::string posted = api.authed("POST", "/v1/agents/" + ada + "/messages", R"({"content":"hello"})");
  Json task = api.json_of(posted);
  ASSERT_TRUE(task.contains("taskId")) << posted;
  EXPECT_EQ(body_of(posted), fmt::format("{{\"taskId\":{}}}", task["taskId"].get<int64_t>()));
  const int64_t id = task["taskId"].get<int64_t>();
  ASSERT_EQ(road.wait_task_end(id), "done") << road.fake_log_text();
  std::string got = api.authed("GET", fmt::format("/v1/tasks/{}", id));
  Json t = api.json_of(got);
  std::vector<std::string> keys;
  for (const auto& [k, v] : t.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "answer", "costUsd", "createdAt", "durationMs", "id", "status",
                                            "threadId"}))
      << got;
  EXPECT_EQ(t["answer"], "the answer");
  EXPECT_EQ(t["status"], "done");
  EXPECT_EQ(t["agentId"], ada);
  EXPECT_EQ(status_of(api.authed("GET", "/v1/tasks/99999")), 404);

  // Routines: the body is read before the look-up; a payload arrives fenced as untrusted data.
  EXPECT_EQ(api.json_of(api.authed("POST", "/v1/routines/999/run", "[1]")), Json({{"error", "Invalid JSON"}}));
  EXPECT_EQ(api.json_of(api.authed("POST", "/v1/routines/999/run", "")), Json({{"error", "Unknown routine"}}));
  auto routine = road.rpc("create_routine", Json{{"agentId", ada}, {"prompt", "check the feed"}, {"everyMinutes", 60}});
  ASSERT_TRUE(routine);
  Json listed = api.json_of(api.authed("GET", "/v1/routines"));
  ASSERT_EQ(listed.size(), 1u);
  Json run = api.json_of(api.authed("POST", fmt::format("/v1/routines/{}/run", (*routine)["id"].get<int64_t>()),
                                    R"({"payload":{"a":1}})"));
  ASSERT_TRUE(run.contains("taskId")) << json::write(run);
  road.wait_task_end(run["taskId"].get<int64_t>());
  auto db = road.db();
  auto stored = db.query_value<std::string>("SELECT prompt FROM tasks WHERE id = ?1", run["taskId"].get<int64_t>());
  std::string prompt = stored && *stored ? **stored : "";
  EXPECT_TRUE(prompt.starts_with("check the feed\n\n")) << prompt;
  EXPECT_NE(prompt.find("\n{\"a\":1}\n"), std::string::npos) << prompt;

  // Workflows: a fourth active run is refused.
  Json nodes = Json::array({Json{{"id", "t"}, {"kind", "trigger"}, {"config", {{"mode", "manual"}}}},
                            Json{{"id", "d"}, {"kind", "delay"}, {"config", {{"minutes", 60}}}}});
  auto flow = road.rpc("save_workflow", Json{{"name", "wait"}, {"enabled", true}, {"nodes", nodes},
                                             {"edges", Json::array({Json{{"id", "td"}, {"from", "t"}, {"to", "d"},
                                                                         {"label", ""}}})}});
  ASSERT_TRUE(flow);
  const std::string run_path = fmt::format("/v1/workflows/{}/run", (*flow)["id"].get<int64_t>());
  EXPECT_EQ(api.json_of(api.authed("POST", run_path, R"({"input":5})")), Json({{"error", "input must be a string"}}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(api.json_of(api.authed("POST", run_path, ""))["status"], "running");
  std::string fourth = api.authed("POST", run_path, "{}");
  EXPECT_EQ(status_of(fourth), 429);
  EXPECT_EQ(body_of(fourth), "{\"error\":\"Too many runs\"}");
  EXPECT_EQ(api.json_of(api.authed("GET", "/v1/workflows")).size(), 1u);

  // Waits.
  EXPECT_EQ(api.json_of(api.authed("POST", "/v1/agents/" + ada + "/wake", "")), Json({{"error", "No open waits"}}));
  EXPECT_EQ(api.json_of(api.authed("POST", "/v1/agents/" + ada + "/wake", R"({"waitId":"w-nope"})")),
            Json({{"error", "Unknown wait"}}));
  EXPECT_EQ(api.json_of(api.authed("POST", "/v1/agents/" + ada + "/wake", R"({"waitId":7})")),
            Json({{"error", "waitId must be a string"}}));
  ASSERT_TRUE(db.exec("PRAGMA busy_timeout = 5000"));
  for (const char* w : {"w-000000000001", "w-000000000002"}) {
    ASSERT_TRUE(db.execute("INSERT INTO waits (id, agent_id, note, request_text, created_at) VALUES (?1, ?2, 'n', '', 1)",
                           std::string(w), ada));
  }
  Json woken = api.json_of(api.authed("POST", "/v1/agents/" + ada + "/wake", R"({"payload":"done"})"));
  ASSERT_TRUE(woken.contains("taskIds")) << json::write(woken);
  EXPECT_EQ(woken["taskIds"].size(), 2u);
}

TEST(AutomationApi, CalendarFeedReadByIcalJs) {
  const auto reader = std::filesystem::path(PELLAKIN_FAKES_DIR).parent_path() / "ical_reader";
  if (node_program().empty() || !std::filesystem::exists(reader / "node_modules" / "ical.js")) {
    GTEST_SKIP() << "run npm ci in engine/tests/ical_reader";
  }
  ClaudeServe road(R"({"steps": [{"done": {}}]})");
  ASSERT_TRUE(road.ready()) << road.why();
  auto ids = automation_switch_on(road, {"Ada"});
  AutomationApi api(road.data());
  ASSERT_NE(api.port, 0) << road.why();
  auto feed_token = road.db().query_value<std::string>("SELECT value FROM settings WHERE key = 'automationFeedToken'");
  const std::string feed = api.url + "/feed/" + feed_token.value().value_or("") + ".ics";
  const std::string head =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Pellakin//Automation//EN\r\nCALSCALE:GREGORIAN\r\n"
      "METHOD:PUBLISH\r\nX-WR-CALNAME:Pellakin\r\n";
  std::string empty = api.curl({feed});
  EXPECT_TRUE(has_header(empty, "Content-Type: text/calendar; charset=utf-8")) << empty;
  EXPECT_EQ(body_of(empty), head + "END:VCALENDAR\r\n");

  const std::string name = "Check, then; a\\b\nnext " + std::string(60, 'x') + "\xc3\xa9\xc3\xa9";
  ASSERT_TRUE(road.rpc("create_routine", Json{{"agentId", ids["Ada"]}, {"prompt", "tick"}, {"everyMinutes", 1},
                                              {"name", name}}));
  std::string full = body_of(api.curl({feed}));
  EXPECT_NE(full.find("SUMMARY:Ada: Check\\, then\\; a\\\\b\\nnext "), std::string::npos) << full.substr(0, 600);
  std::size_t at = full.find("SUMMARY:");
  std::size_t line_end = full.find("\r\n", at);
  EXPECT_LE(line_end - at, 75u);
  EXPECT_EQ(full.substr(line_end, 3), "\r\n ") << "a long summary folds";

  TempDir tmp;
  auto file = tmp.write("feed.ics", full);
  process::Command cmd(node_program());
  cmd.arg((reader / "read.mjs").string()).arg(file.string()).cwd(reader.string());
  auto out = process::run(std::move(cmd));
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
  auto parsed = json::parse(out->out);
  ASSERT_TRUE(parsed) << out->out.substr(0, 500);
  EXPECT_EQ((*parsed)["version"], "2.0");
  const Json& events = (*parsed)["events"];
  ASSERT_EQ(events.size(), 2000u);
  EXPECT_EQ(events[0]["summary"], "Ada: " + name) << "unfolded and unescaped as written";
  for (const auto& e : events) ASSERT_EQ(e["duration"], "PT15M");
  EXPECT_LT(events[0]["start"].get<int64_t>(), events[1999]["start"].get<int64_t>());
}

}  // namespace
}  // namespace pellakin::e2e
