#include "engine/src/connector_sync/transport.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/connector_sync/runtime_call.hpp"
#include "engine/src/connector_sync/run_report_exchange.hpp"
#include "engine/src/connector_sync/screen_steps.hpp"
#include "engine/testing/service_fake.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::connector {
namespace {

ConnectorTransport transport_to(const std::string& url, std::string token = "tok-1") {
  const char* path = std::getenv("PATH");
  return ConnectorTransport{url, std::move(token), path ? path : "/usr/bin:/bin"};
}

TEST(ConnectorTransport, RequestArrivesWholeThroughCurl) {
  testing::ServiceFake fake;
  ASSERT_TRUE(fake.started());
  fake.scenario(R"({"runtime/sync":[{"status":418,"raw":"teapot"}]})");
  // Quotes and backslashes in the token survive the configuration's quoting; the body goes
  // beside the configuration, so a large one with byte 0x7F arrives byte for byte.
  auto transport = transport_to(fake.url(), R"(tok-"a\b)");
  std::string body = "{\"pad\":\"" + std::string(300'000, 'x') + "\x7f\"}";
  auto reply = rt::block_on(connector_http_call(transport, "//runtime/sync", body));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 418);
  EXPECT_EQ(reply->body, "teapot");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/v1/runtime/sync");
  EXPECT_EQ(requests[0]["headers"]["Authorization"], R"(Bearer tok-"a\b)");
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(requests[0]["body"], body);
}

TEST(ConnectorTransport, RepliesTooLongAndServersAway) {
  testing::ServiceFake fake;
  ASSERT_TRUE(fake.started());
  auto transport = transport_to(fake.url());
  // The head takes some of the 8 MiB: a body of exactly 8 MiB is one byte too many with it.
  fake.scenario(R"({"runtime/sync":[{"repeat":"x","times":8388608}],"runtime/small":[{"repeat":"x","times":8388000}]})");
  auto long_reply = rt::block_on(connector_http_call(transport, "runtime/sync", "{}"));
  ASSERT_FALSE(long_reply);
  EXPECT_EQ(long_reply.error(), "the reply is too long");
  auto near = rt::block_on(connector_http_call(transport, "runtime/small", "{}"));
  ASSERT_TRUE(near) << near.error();
  EXPECT_EQ(near->body.size(), 8388000u);

  auto away = rt::block_on(connector_http_call(transport_to("http://127.0.0.1:1", "tok-1"), "runtime/sync", "{}"));
  ASSERT_FALSE(away);
  EXPECT_TRUE(away.error().starts_with("could not reach the server: curl: (7)")) << away.error();

  auto no_curl = ConnectorTransport{fake.url(), "tok-1", "/nonexistent"};
  EXPECT_EQ(rt::block_on(connector_http_call(no_curl, "runtime/sync", "{}")).error(),
            "the connector needs curl, which was not found");
}

TEST(ConnectorTransport, CurlArgumentsAndTokenMasking) {
  auto https = connector_curl_args("https://x");
  EXPECT_EQ(https, (std::vector<std::string>{"-q", "-sS", "-i", "--proto", "=https", "--noproxy",
                                             "127.0.0.1,localhost,::1", "--max-time", "30", "-K", "-"}));
  EXPECT_EQ(connector_curl_args("ftp://x")[4], "=http");
  EXPECT_EQ(redact_token("a tok b tok", "tok"), "a [REDACTED] b [REDACTED]");
  EXPECT_EQ(redact_token("a tok", ""), "a tok");
  auto config = connector_curl_config(ConnectorTransport{"https://s.example", "t\"k", ""}, "/runtime/sync");
  EXPECT_EQ(config,
            "url = \"https://s.example/api/v1/runtime/sync\"\nrequest = \"POST\"\n"
            "header = \"Accept: application/json\"\nheader = \"Content-Type: application/json\"\n"
            "header = \"Authorization: Bearer t\\\"k\"\n");
}

TEST(RuntimeEnvelope, StatusesAndBodies) {
  struct Case {
    uint16_t status;
    std::string body;
    std::string want;  // "data:" + the data, or the failure's text
  };
  const Case cases[] = {
      {200, R"({"ok":false,"data":{}})", "the server answered ok: false"},
      {200, R"({"ok":true})", "data:null"},
      {200, "not json", "the server sent an unreadable reply"},
      {200, "<html>ok</html>", "the server sent an unreadable reply"},
      {200, "[1]", "the server sent an unreadable reply"},
      {200, "", "the server sent an unreadable reply"},
      {200, R"({"data":{"a":1,"a":2}})", R"(data:{"a":2})"},
      {500, R"({"error":{"message":"  boom  "}})", "HTTP 500 boom"},
      {500, "{}", "HTTP 500 "},
      {502, R"({"error":{"message":")" + std::string(300, 'm') + R"("}})", "HTTP 502 " + std::string(200, 'm') + "\u2026"},
      {503, R"({"error":{"message":"tok-9 is bad"}})", "HTTP 503 [REDACTED] is bad"},
      {401, R"({"ok":true})", "HTTP 401"},
      {403, "", "HTTP 403"},
  };
  for (const auto& c : cases) {
    auto read = read_runtime_reply(HttpReply{c.status, c.body}, "tok-9");
    std::string got = read ? "data:" + json::write(*read) : read.error().text();
    EXPECT_EQ(got, c.want) << c.status << " " << c.body;
    if (c.status == 401 || c.status == 403) {
      EXPECT_TRUE(!read && read.error().refused());
    }
  }
}

}  // namespace
}  // namespace pellakin::connector

namespace pellakin::connector {
namespace {

// A started service fake, an engine and a transport to the fake; each test gives the fake its scenario.
class ToTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.started());
    transport = std::make_shared<const ConnectorTransport>(transport_to(fake.url()));
  }
  testing::ServiceFake fake;
  testing::TestEngine engine;
  core::CorePtr core = engine.core();
  std::shared_ptr<const ConnectorTransport> transport;
};

// Screen step reports go out through the engine's shared client.
class ScreenStepReports : public ToTheService {
 protected:
  void SetUp() override {
    ToTheService::SetUp();
    set_shared_connector_client(*core, transport);
  }
};

TEST_F(ScreenStepReports, EachTaskAtMostEveryTenSecondsUntilTheServiceTakesItsSteps) {
  fake.scenario(R"({"runtime/computer":[{"status":500},{"body":{"ok":true,"data":{}}}]})");
  {
    auto logs = core->computer.run_logs;
    std::lock_guard lock(logs->mutex);
    auto& log = logs->by_task[7];
    log.run_id = "r7";
    log.attempt = 2;
    log.steps.push_back(core::ComputerStep{1, 1'000, "computer_click", "Mail", "Send", "ok", "", {}, {}});
  }
  auto posts = [&] {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r["path"] == "/api/v1/runtime/computer";
    return n;
  };
  auto steps_left = [&] {
    auto logs = core->computer.run_logs;
    std::lock_guard lock(logs->mutex);
    return logs->by_task[7].steps.size();
  };
  ScreenReportTimes times;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(1'000));
  auto tick_at = [&](int seconds) { rt::block_on(computer_report_tick(core, times, t0 + std::chrono::seconds(seconds))); };
  tick_at(0);
  tick_at(9);
  EXPECT_EQ(posts(), 0u);
  tick_at(10);  // answered 500: the steps stay
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(steps_left(), 1u);
  tick_at(19);
  EXPECT_EQ(posts(), 1u);
  tick_at(20);
  ASSERT_EQ(posts(), 2u);
  EXPECT_EQ(steps_left(), 0u);
  auto body = *json::parse(fake.requests().back()["body"].get<std::string>());
  EXPECT_EQ(body["run_id"], "r7");
  EXPECT_EQ(body["attempt"], 2);
  EXPECT_EQ(body["actions"][0]["tool"], "computer_click");
  tick_at(40);  // nothing left to tell
  EXPECT_EQ(posts(), 2u);
}

TEST_F(ScreenStepReports, TwentyAtATimeAndNonePastAStepWaitingForItsThumbnail) {
  fake.scenario(R"({"runtime/computer":[{"body":{"ok":true}},{"body":{"ok":true}},{"body":{"ok":true}}]})");
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  {
    auto logs = core->computer.run_logs;
    std::lock_guard lock(logs->mutex);
    auto& log = logs->by_task[7];
    log.run_id = "r7";
    for (uint32_t seq = 1; seq <= 25; ++seq)
      log.steps.push_back(core::ComputerStep{seq, 1'000, "computer_key", "Notes", "", "done", "", {}, {}});
    log.steps[0].thumb = "/9j/AA==";
    log.steps[21].thumbnail_due = later;  // seq 22
  }
  auto seqs = [](const Json& body) {
    std::string out;
    for (const auto& a : body["actions"]) out += std::to_string(a["seq"].get<int>()) + ",";
    return out;
  };
  auto first = screen_steps_json(*core, 7);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->steps, 20u);
  EXPECT_EQ(json::write_sorted(first->body["actions"][0]),
            R"({"app":"Notes","at":1000,"detail":"","outcome":"done","seq":1,"target":"","thumb":"/9j/AA==",)"
            R"("tool":"computer_key"})");
  EXPECT_FALSE(first->body["actions"][1].contains("thumb"));
  EXPECT_EQ(first->body["check"], false);
  // The service takes 1-20 ({"ok":true} without data is an answer); 21 goes, 22 holds back 22-25.
  auto drain = [&] {
    auto state = new_connector_state(core, shared_connector_client(*core), "tok-1",
                                     std::make_shared<const LogSink>([](std::string_view) {}));
    rt::block_on(post_screen_steps(state, 7, 3));
  };
  drain();
  auto bodies = [&] {
    std::vector<Json> out;
    for (const auto& r : fake.requests()) out.push_back(*json::parse(r["body"].get<std::string>()));
    return out;
  };
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(seqs(sent[1]), "21,");
  EXPECT_EQ(screen_steps_json(*core, 7)->steps, 0u);
  EXPECT_EQ(screen_steps_json(*core, 7, false, true)->steps, 4u);  // all: the held ones too
  {
    auto logs = core->computer.run_logs;
    std::lock_guard lock(logs->mutex);
    logs->by_task[7].steps.front().thumbnail_due.reset();
  }
  drain();
  sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(seqs(sent[2]), "22,23,24,25,");
  EXPECT_EQ(screen_steps_json(*core, 99), std::nullopt);
}

}  // namespace
}  // namespace pellakin::connector

namespace pellakin::connector {
namespace {

using RunReportExchange = ToTheService;

TEST_F(RunReportExchange, DeployEndsGoOutUntilTheServiceTakesThem) {
  fake.scenario(R"({"runtime/report":[{"body":{"ok":true,"data":{}}},{"body":{"ok":true,"data":{"deploy_ends_taken":["r5"]}}}]})");
  auto state = new_connector_state(core, transport, "tok-1", std::make_shared<const LogSink>([](std::string_view) {}));
  state.switches.deploy_end_report = true;
  workspace::set_handover_run_id(core->data_dir.string(), 12, "r5");
  workspace::report_deploy_end(core->data_dir.string(), 12, "site", "deploy: done, green\nexit: 0", "abc1234");
  workspace::report_deploy_end(core->data_dir.string(), 13, "site", "deploy: failed", "def5678");  // no run of the service

  auto reports = [&] {
    std::vector<Json> out;
    for (const auto& r : fake.requests())
      if (r["path"] == "/api/v1/runtime/report") out.push_back(*json::parse(r["body"].get<std::string>()));
    return out;
  };
  ASSERT_FALSE(rt::block_on(run_report_exchange(state)));
  ASSERT_FALSE(rt::block_on(run_report_exchange(state)));  // not taken yet: sent again, then taken
  auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& body : sent)
    EXPECT_EQ(json::write_sorted(body["deploy_ends"]), R"([{"commit":"abc1234","exit":0,"outcome":"green","run_id":"r5"}])");
  ASSERT_FALSE(rt::block_on(run_report_exchange(state)));
  EXPECT_EQ(reports().size(), 2u);  // nothing left to send, so no call
}

}  // namespace
}  // namespace pellakin::connector
