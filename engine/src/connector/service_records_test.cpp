#include "engine/src/connector/service_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/connector/sync_data.hpp"

namespace pellakin::connector {
namespace {

Json j(std::string_view text) { return *json::parse(text); }

std::string agents_error(std::string_view text) {
  auto read = read_remote_agents(j(text));
  return read ? "ok" : read.error();
}

TEST(RemoteAgents, ReaderMessagesAndDefaults) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"([{"id":"a"}])", "ok"},
      {R"([{"name":"x"}])", "missing field `id`"},
      {R"([{"id":"a","revision":2.5}])", "invalid type: floating point `2.5`, expected i64"},
      {R"([{"id":"a","revision":18446744073709551615}])",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"([{"id":"a","deleted":"true"}])", "invalid type: string \"true\", expected a boolean"},
      {R"([{"id":"a","mcp":"http://x"}])", "invalid type: string \"http://x\", expected struct RemoteMcp"},
      {R"([{"id":"a","name":5}])", "invalid type: integer `5`, expected a string"},
      {R"([[]])", "invalid length 0, expected struct RemoteAgent with 16 elements"},
      {R"([["a",1,false,null,null,null,null,null,null,null,null,null,null,null,null,null,7]])",
       "invalid length 17, expected fewer elements in array"},
      {R"([{"id":"a"},{"id":7}])", "invalid type: integer `7`, expected a string"},
      {R"(5)", "invalid type: integer `5`, expected a sequence"},
      {R"(["x"])", "invalid type: string \"x\", expected struct RemoteAgent"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(agents_error(text), want) << text;

  auto only_id = read_remote_agents(j(R"([{"id":"a","deleted":null,"kind":5,"extra":{"deep":[1]}}])"));
  ASSERT_TRUE(only_id);
  EXPECT_EQ((*only_id)[0].revision, 0);
  EXPECT_FALSE((*only_id)[0].deleted);
  EXPECT_EQ((*only_id)[0].kind, Json(5));
  EXPECT_FALSE((*only_id)[0].name);

  auto array_form = read_remote_agents(j(R"([["a",7,true],{"id":"b","revision":-3,"mcp":{"name":"m"}}])"));
  ASSERT_TRUE(array_form);
  EXPECT_EQ((*array_form)[0].id, "a");
  EXPECT_EQ((*array_form)[0].revision, 7);
  EXPECT_TRUE((*array_form)[0].deleted);
  EXPECT_EQ((*array_form)[1].revision, -3);
  ASSERT_TRUE((*array_form)[1].mcp);
  EXPECT_EQ((*array_form)[1].mcp->name, "m");
  EXPECT_FALSE((*array_form)[1].mcp->url);
}

TEST(RemoteRuns, RequiredFieldsDefaultsAndRawMembers) {
  auto runs = read_remote_runs(j(R"([{"id":"r","agent_id":"a","background":"true","effort":"High"}])"));
  ASSERT_TRUE(runs);
  EXPECT_EQ((*runs)[0].prompt, "");
  EXPECT_EQ((*runs)[0].attempt, 1);
  EXPECT_EQ((*runs)[0].background, Json("true"));
  EXPECT_FALSE((*runs)[0].task_id);

  const std::pair<std::string_view, std::string_view> errors[] = {
      {R"([{"id":"r"}])", "missing field `agent_id`"},
      {R"([{}])", "missing field `id`"},
      {R"([{"id":"r","agent_id":"a","attempt":"2"}])", "invalid type: string \"2\", expected i64"},
      {R"([{"id":"r","agent_id":"a","attempt":2.0}])", "invalid type: floating point `2.0`, expected i64"},
      {R"([["r"]])", "invalid length 1, expected struct RemoteRun with 16 elements"},
  };
  for (const auto& [text, want] : errors) {
    auto read = read_remote_runs(j(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), want);
  }
}

TEST(SmallRecords, LoginAsksJobsAndSteerLists) {
  auto ask = read_login_ask(j(R"({"id":"x"})"));
  ASSERT_TRUE(ask && *ask);
  EXPECT_EQ((*ask)->action, "");
  EXPECT_FALSE(read_login_ask(j("null"))->has_value());
  EXPECT_EQ(read_login_ask(j(R"({"action":"start"})")).error(), "missing field `id`");
  EXPECT_EQ(read_login_ask(j("[]")).error(), "invalid length 0, expected struct LoginAsk with 3 elements");

  auto jobs = read_jobs(j(R"({"jobs":[{"id":"j"}],"other":1})"));
  ASSERT_TRUE(jobs);
  EXPECT_EQ((*jobs)[0], (Job{"j", "", "", "", false, 0}));
  EXPECT_EQ(read_jobs(j("{}")).error(), "invalid type: null, expected a sequence");
  EXPECT_EQ(read_jobs(j(R"({"jobs":[{"id":"j","json":"true"}]})")).error(),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_jobs(j(R"({"jobs":[{"id":"j","timeout_ms":-1}]})")).error(),
            "invalid value: integer `-1`, expected u64");

  std::vector<SteerHandled> handled{{"s1", true, 5}};
  EXPECT_EQ(write_steers_handled(handled), R"([{"id":"s1","delivered":true,"at":5}])");
  EXPECT_EQ(*read_steers_handled(write_steers_handled(handled)), handled);
  EXPECT_EQ(read_steers_handled(R"([{"id":"s","delivered":true}])").error(), "missing field `at`");
  EXPECT_EQ(read_steer_acks(R"([{"id":"s"}])").error(), "missing field `delivered`");
  EXPECT_EQ(write_steer_acks({{"s", false}}), R"([{"id":"s","delivered":false}])");
}

TEST(SyncAnswer, TypedMembersFailTheAnswerRawOnesNever) {
  auto empty = read_sync_data(j("{}"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->agents.empty());
  EXPECT_FALSE(empty->poll_after_ms);
  EXPECT_FALSE(switch_on(empty->upgrade_required));

  const std::pair<std::string_view, std::string_view> errors[] = {
      {R"({"agents":null})", "invalid type: null, expected a sequence"},
      {R"({"poll_after_ms":2.5})", "invalid type: floating point `2.5`, expected i64"},
      {R"({"machine_sync":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"cancel_run_ids":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"runs":[{"id":"r","agent_id":"a"},{"id":"r2"}],"agents":[{"id":"a"}]})", "missing field `agent_id`"},
      {R"({"claude_login":"start"})", "invalid type: string \"start\", expected struct LoginAsk"},
      {R"(7)", "invalid type: integer `7`, expected struct SyncData"},
  };
  for (const auto& [text, want] : errors) {
    auto read = read_sync_data(j(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), want);
  }

  auto raw = read_sync_data(j(R"({"poll_after_ms":-5,"secrets":5,"upgrade_required":"yes","memory_seq":-1,
      "jobs_waiting":3,"long_poll":true,"unknown":{"a":[]},"max_parallel_runs":"4"})"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->poll_after_ms, -5);
  EXPECT_FALSE(switch_on(raw->upgrade_required));
  EXPECT_TRUE(switch_on(raw->long_poll));
  EXPECT_EQ(count_of(raw->memory_seq), 0u);
  EXPECT_EQ(count_of(raw->jobs_waiting), 3u);
  EXPECT_FALSE(parallel_run_cap(raw->max_parallel_runs));
  for (std::string_view cap : {"0", "17", "-1", "2.5"}) EXPECT_FALSE(parallel_run_cap(j(cap))) << cap;
  EXPECT_EQ(parallel_run_cap(j("1")), 1);
  EXPECT_EQ(parallel_run_cap(j("16")), 16);
}

TEST(SyncAnswer, TheArrayFormHasOneValuePerMemberInDeclaredOrder) {
  auto array_of = [](std::size_t n, Json last) {
    Json a = Json::array({nullptr, 60, Json::array(), Json::array(), Json::array({"r1"})});
    while (a.size() + 1 < n) a.push_back(nullptr);
    a.push_back(std::move(last));
    return a;
  };
  auto read = read_sync_data(array_of(31, 4u));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->lease_seconds, 60);
  EXPECT_EQ(read->cancel_run_ids, std::vector<std::string>{"r1"});
  EXPECT_EQ(parallel_run_cap(read->max_parallel_runs), 4);
  EXPECT_EQ(read_sync_data(array_of(32, 4u)).error(), "invalid length 32, expected fewer elements in array");
  auto short_form = read_sync_data(j("[5]"));
  ASSERT_TRUE(short_form);
  EXPECT_EQ(short_form->poll_after_ms, 5);
}

TEST(SyncAnswer, SecretAndSteerEntries) {
  EXPECT_TRUE(read_remote_secret(j(R"({"id":"1","agent_id":"a","name":"N","value":"v"})")));
  EXPECT_FALSE(read_remote_secret(j(R"({"id":"1","agent_id":"a","name":"N","value":5})")));
  auto steer = [](const std::string& id, const std::string& run, const std::string& text) {
    return read_remote_steer(Json{{"id", id}, {"run_id", run}, {"text", text}}).has_value();
  };
  EXPECT_TRUE(steer("s-1_A", "r", "go"));
  EXPECT_FALSE(steer(std::string(65, 'a'), "r", "go"));
  EXPECT_FALSE(steer("s 1", "r", "go"));
  EXPECT_FALSE(steer("s", "", "go"));
  EXPECT_FALSE(steer("s", "r", std::string(8001, 'x')));
  std::string wide;
  for (int i = 0; i < 8000; ++i) wide += "\u00e9";
  EXPECT_TRUE(steer("s", "r", wide));
}

}  // namespace
}  // namespace pellakin::connector
