// The decision assist against the scripted decision service on 127.0.0.1 (real curl, real TLS)
// and, for budgets and pauses, against a scripted client in process.
#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <map>

#include "base/testing/temp_dir.hpp"
#include "engine/src/computer/decision_call.hpp"
#include "engine/src/computer/decision_client.hpp"
#include "engine/src/computer/decision_state.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/testing/https_fake.hpp"
#include "engine/testing/vault_engine.hpp"

namespace pellakin::computer {
namespace {

using pellakin::testing::ScopedEnv;
using pellakin::testing::VaultEngine;
using pellakin::testing::read_file;

// Counts calls and answers from a script: an error text, or a reply with this choice.
struct ScriptedClient final : DecisionClient {
  std::atomic<int> asked{0};
  std::vector<Result<DecisionReply>> script;
  Result<DecisionReply> ask(const std::string&, const Json&, const StopFlag&) override {
    int n = asked++;
    if (script.empty()) return DecisionReply{{DecisionAnswer{std::nullopt, "pick", "b", 0.9, std::nullopt}}, 0.5};
    return script[std::min<std::size_t>(n, script.size() - 1)];
  }
};

// A clock the test moves.
struct MovedClock {
  std::shared_ptr<std::atomic<int64_t>> offset_s = std::make_shared<std::atomic<int64_t>>(0);
  void install(DecisionAssist& assist) {
    auto base = DecisionClock::now();
    assist.now = [base, offset = offset_s] { return base + std::chrono::seconds(offset->load()); };
  }
  void advance(int64_t s) { *offset_s += s; }
};

struct DecisionFixture : ::testing::Test {
  DecisionFixture() {
    engine.core()->computer.decision_endpoint = fake.url() + "/v1/decisions";
    std::string log = (engine.dir() / "curl.argv").string();
    engine.tool("curl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + log + "\nexec /usr/bin/curl \"$@\"\n");
    clock.install(*decision_assist(*engine.core()));
  }
  Json call(const std::string& name, const Json& args = Json::object()) {
    auto r = engine.call(name, json::write(args));
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? json::parse(*r).value() : Json();
  }
  void replies(const std::string& json) { fake.dir().write("replies.json", json); }
  std::optional<Json> request(int n) {
    auto path = fake.dir().path() / ("request-" + std::to_string(n) + ".json");
    if (!std::filesystem::exists(path)) return std::nullopt;
    return json::parse(read_file(path)).value();
  }
  Result<DecisionOutcome> ask(DecisionCall c) { return rt::block_on(decision_call(engine.core(), std::move(c))); }
  std::shared_ptr<ScriptedClient> scripted() {
    auto client = std::make_shared<ScriptedClient>();
    set_decision_client(*engine.core(), client);
    return client;
  }

  pellakin::testing::HttpsFake fake{std::string(PELLAKIN_FAKES_DIR) + "/fake_decisions"};
  ScopedEnv ca{"CURL_CA_BUNDLE", fake.cert()};
  VaultEngine engine;
  MovedClock clock;
};

DecisionCall pick_call(std::optional<int64_t> task, std::string input = "which one") {
  DecisionCall c;
  c.task = task;
  c.request.input = std::move(input);
  c.request.questions.push_back(ChoiceQuestion{"pick", "Pick one.", {{"a", "Option a"}, {"b", "Option b"}}});
  return c;
}

TEST_F(DecisionFixture, CommandsAgainstTheService) {
  ASSERT_TRUE(fake.started());
  EXPECT_EQ(json::write(call("decisions_status")),
            R"({"configured":false,"model":"gpt-6-luna-decisions","sendScreenshots":false,"lastLatencyMs":null,)"
            R"("calls":0,"failures":0,"costUsd":0.0})");
  EXPECT_EQ(json::write(call("decisions_test")), R"({"ok":false,"latencyMs":null,"error":"Fast decisions are not set up"})");
  EXPECT_FALSE(request(1));

  EXPECT_EQ(engine.call("decisions_set_key", R"({"key":"   "})").error(), "The key is empty");
  EXPECT_EQ(call("decisions_set_key", {{"key", "  k-123  "}})["configured"], true);
  EXPECT_EQ(engine.memory().values.at("PELLAKIN.DECISIONS"), "k-123");

  Json ok = call("decisions_test");
  EXPECT_EQ(ok["ok"], true) << json::write(ok);
  EXPECT_TRUE(ok["latencyMs"].is_number_integer());
  EXPECT_TRUE(ok["error"].is_null());
  auto sent = request(1);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["authorization"], "Bearer k-123");
  EXPECT_EQ((*sent)["contentType"], "application/json");
  EXPECT_EQ((*sent)["accept"], "application/json");
  EXPECT_EQ((*sent)["body"],
            R"({"input":"Reply with the option b","model":"gpt-6-luna-decisions","questions":[{"choices":[)"
            R"({"description":"Option a","value":"a"},{"description":"Option b","value":"b"}],)"
            R"("instructions":"Pick the option the input asks for.","name":"pick","type":"choice"}]})");
  // The key travels only in curl's configuration, never among its arguments.
  std::string argv = read_file(engine.dir() / "curl.argv");
  EXPECT_EQ(argv.find("k-123"), std::string::npos);
  EXPECT_EQ(argv, "-q\n-sS\n--proto\n=https\n--connect-timeout\n5.00\n--max-time\n15.00\n--max-filesize\n1000000\n-w\n\n"
                  "%{http_code}\n-K\n-\n" + fake.url() + "/v1/decisions\n");

  replies(R"([{"choice":"a"}])");
  Json wrong = call("decisions_test");
  EXPECT_EQ(wrong["ok"], false);
  EXPECT_EQ(wrong["error"], "The service gave an unexpected answer");
  EXPECT_TRUE(wrong["latencyMs"].is_number_integer());

  replies(R"([{"status":500,"body":"oops"}])");
  Json failed = call("decisions_test");
  EXPECT_EQ(failed["error"], "The request failed: the service answered HTTP 500");
  EXPECT_TRUE(failed["latencyMs"].is_number_integer());

  Json status = call("decisions_status");
  EXPECT_EQ(status["calls"], 3);
  EXPECT_EQ(status["failures"], 1);
  EXPECT_EQ(status["costUsd"], 0.5);

  // Options: a bad model stores nothing, the screenshot choice included.
  EXPECT_EQ(engine.call("decisions_set_options", R"({"model":"a b","sendScreenshots":true})").error(),
            "The model name must be 1 to 100 letters, digits or . _ - : /");
  EXPECT_EQ(engine.setting("decisions.sendScreenshots"), std::nullopt);
  Json set = call("decisions_set_options", {{"model", " m.1_x-y:z/w "}, {"sendScreenshots", true}});
  EXPECT_EQ(set["model"], "m.1_x-y:z/w");
  EXPECT_EQ(set["sendScreenshots"], true);
  engine.exec("UPDATE settings SET value = 'not valid!' WHERE key = 'decisions.model'");
  EXPECT_EQ(call("decisions_set_options")["model"], "gpt-6-luna-decisions");

  EXPECT_EQ(call("decisions_clear_key")["configured"], false);
  EXPECT_FALSE(engine.memory().values.contains("PELLAKIN.DECISIONS"));
  int reads = engine.memory().reads;
  EXPECT_EQ(ask(pick_call(1)).error(), "Fast decisions are not set up: use refs");
  EXPECT_EQ(engine.memory().reads, reads);  // the cleared cache is trusted for 10 s
}

TEST_F(DecisionFixture, MaskingAndRedactionReachTheWire) {
  ASSERT_TRUE(fake.started());
  call("decisions_set_key", {{"key", "k-123"}});
  rt::register_secrets(std::string("sekrit-value-77"));
  DecisionCall c = pick_call(7, "typed hunter2 and ok in ok-ish; token sekrit-value-77 \"q\\\" \n line");
  c.typed_texts = {"hunter2", "ok"};
  std::get<ChoiceQuestion>(c.request.questions[0]).choices.push_back({"none", "none of hunter2"});
  auto out = ask(std::move(c));
  ASSERT_TRUE(out) << out.error();
  auto body = json::parse((*request(1))["body"].get<std::string>()).value();
  // The config quoting reverses exactly: quotes, backslashes and line feeds arrive as they were.
  EXPECT_EQ(body["input"], "typed [typed text] and [typed text] in [typed text]-ish; token [REDACTED] \"q\\\" \n line");
  EXPECT_EQ(body["questions"][0]["choices"][2]["description"], "none of hunter2");
  EXPECT_EQ(out->answers.at(0).choice, "b");
  EXPECT_DOUBLE_EQ(out->cost_usd, 0.25);
}

TEST_F(DecisionFixture, MaskTable) {
  struct {
    std::string text;
    std::vector<std::string> typed;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"abc abcd xabcx", {"abc"}, 100, "[typed text] abcd xabcx"},       // 3 characters: whole words only
      {"pass passport", {"pass"}, 100, "[typed text] [typed text]port"},  // 4 or more: everywhere
      {"a b a", {"a"}, 100, "a b a"},                                     // one character: never
      {"one two\nthree one two", {" one two\r\nthree "}, 100, "[typed text]\n[typed text] [typed text]"},
      {"one two\r\nthree", {"one two\r\nthree"}, 100, "[typed text]"},  // the whole before its lines
      {std::string(6001, 'x'), {}, 6000, std::string(6000, 'x') + "\u2026"},
      {std::string(6000, 'x'), {}, 6000, std::string(6000, 'x')},
      {"\u00e9\u00e9\u00e9", {}, 2, "\u00e9\u00e9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_typed_texts(c.text, c.typed, c.limit), c.want) << c.text;
}

TEST_F(DecisionFixture, BudgetPauseAndDeadline) {
  call("decisions_set_key", {{"key", "k-123"}});
  auto client = scripted();
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(ask(pick_call(5))) << i;
  EXPECT_EQ(ask(pick_call(5)).error(), "the 80 decisions of this task are used up");
  EXPECT_EQ(client->asked, 80);
  EXPECT_TRUE(ask(pick_call(std::nullopt)));  // no task, no budget
  EXPECT_TRUE(ask(pick_call(6)));

  // Three failures in a row pause every call for 300 s; nothing is sent meanwhile.
  client->script = {fail("the service answered HTTP 502")};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(pick_call(9)).error(), "the service answered HTTP 502");
  int before = client->asked;
  EXPECT_EQ(ask(pick_call(9)).error(), "paused after repeated failures");
  EXPECT_EQ(client->asked, before);
  clock.advance(300);
  client->script = {};
  EXPECT_TRUE(ask(pick_call(9)));
  client->script = {fail("no answer")};
  EXPECT_FALSE(ask(pick_call(9)));
  client->script = {};
  EXPECT_TRUE(ask(pick_call(9)));  // one failure does not pause

  // A deadline shorter than the reply: the service hangs, the stop flag ends curl.
  set_decision_client(*engine.core(), std::make_shared<CurlDecisionClient>(engine.core()->computer.decision_endpoint,
                                                                          engine.core()->child_path.snapshot()));
  replies(R"([{"hang":true}])");
  uint64_t failures = decision_assist(*engine.core())->with_state([](auto& s) { return s.failures; });
  for (int i = 0; i < 3; ++i) {
    DecisionCall c = pick_call(10);
    c.deadline = std::chrono::milliseconds(200);
    EXPECT_EQ(ask(std::move(c)).error(), "no answer in time");
  }
  auto state = decision_assist(*engine.core())->with_state([](auto& s) { return std::pair(s.failures, s.paused_until); });
  EXPECT_EQ(state.first, failures + 3);
  EXPECT_FALSE(state.second);  // deadlines do not pause

  // A reply past 1,000,000 bytes whose size curl cannot know ahead is cut off, not read whole.
  replies(R"([{"big":3000000}])");
  EXPECT_EQ(ask(pick_call(11)).error(), "no answer");
  replies(R"([{"big":999000}])");
  EXPECT_EQ(ask(pick_call(11)).error(), "the answer was not JSON");

  // Pruning: 65 tasks drop those more than 32 below the asking one.
  std::unordered_map<int64_t, uint32_t> budgets;
  for (int64_t t = 1; t <= 65; ++t) budgets[t] = 1;
  prune_task_decisions(budgets, 65);
  EXPECT_EQ(budgets.size(), 33u);
  EXPECT_TRUE(budgets.contains(33));
  EXPECT_FALSE(budgets.contains(32));
}

TEST_F(DecisionFixture, KeyCacheAskingTheStore) {
  EXPECT_FALSE(read_decision_key(*engine.core()));
  int reads = engine.memory().reads;
  engine.memory().values["PELLAKIN.DECISIONS"] = "  stored-key  ";
  clock.advance(9);
  EXPECT_FALSE(read_decision_key(*engine.core()));  // absent is trusted below 10 s
  EXPECT_EQ(engine.memory().reads, reads);
  clock.advance(1);
  EXPECT_EQ(read_decision_key(*engine.core()), "stored-key");
  engine.memory().values["PELLAKIN.DECISIONS"] = "bad key";
  EXPECT_EQ(read_decision_key(*engine.core()), "stored-key");  // present stays
  EXPECT_EQ(engine.memory().reads, reads + 1);
  engine.memory().available = false;
  EXPECT_EQ(engine.call("decisions_set_key", R"({"key":"k"})").error(), "No keychain available");
  EXPECT_EQ(call("decisions_clear_key")["configured"], false);  // an unavailable store is passed over
}

// A store whose read lets the owner change the key while it is under way.
struct RacingStore final : core::SecretStore {
  std::map<std::string, std::string> values;
  std::function<void()> during_read;
  int reads = 0;
  core::SecretStoreStatus status() override { return {"racing", true, std::nullopt}; }
  Status set(const std::string& n, const std::string& v) override {
    values[n] = v;
    return {};
  }
  Result<std::optional<std::string>> get(const std::string& n) override {
    ++reads;
    auto it = values.find(n);
    std::optional<std::string> found = it == values.end() ? std::nullopt : std::optional(it->second);
    if (auto hook = std::exchange(during_read, nullptr)) hook();
    return found;
  }
  Status remove(const std::string& n) override {
    values.erase(n);
    return {};
  }
};

TEST(DecisionKeyRace, AReadDoesNotUndoAKeyStoredMeanwhile) {
  auto store = std::make_shared<RacingStore>();
  VaultEngine engine(store);
  store->during_read = [&] { ASSERT_TRUE(engine.call("decisions_set_key", R"({"key":"new-key"})")); };
  EXPECT_FALSE(read_decision_key(*engine.core()));  // its own, older answer
  EXPECT_EQ(read_decision_key(*engine.core()), "new-key");
  EXPECT_EQ(store->reads, 1);

  store->during_read = [&] { ASSERT_TRUE(engine.call("decisions_clear_key")); };
  decision_assist(*engine.core())->with_state([](DecisionState& s) { s.key_cache = KeyUnknown{}; });
  EXPECT_EQ(read_decision_key(*engine.core()), "new-key");
  EXPECT_FALSE(read_decision_key(*engine.core()));
}

TEST(DecisionReplies, ReadingTheOutput) {
  struct {
    std::string out;
    std::string want;  // the answers as name:choice/yes:probability:confidence, or the error
  } cases[] = {
      {"{}", "no answer"},
      {"{}\n200x", "no answer"},
      {"{}\n+", "no answer"},
      {"{}\n401", "the service answered HTTP 401"},
      {"\n204", "the answer was not JSON"},
      {"{\"answers\":[]}\n200", "the answer had no answers"},
      {"{\"answers\":[{\"name\":\"p\"}]}\n200", "a choice answer had no choice"},
      {"{\"answers\":[{\"type\":\"predicate\"}]}\n200", "a yes/no answer could not be read"},
      {R"({"answers":[{"x":1},{"name":"p","choice":"b","probabilities":[{"value":"b","probability":0.4}]}]})"
       "\n 200 ",
       "p:b:0.4:0.4"},
      {R"({"answers":[{"type":"predicate","probabilities":[{"value":"no","probability":0.8}]}]})"
       "\n200",
       ":no:0.2:0.8"},
      {R"({"answers":[{"type":"predicate","answer":" Yes "}]})"
       "\n200",
       ":yes:1:0"},
      {R"({"answers":[{"type":"predicate","probability":0.5,"confidence":1.5}]})"
       "\n200",
       ":yes:0.5:0.5"},
      {R"({"answers":[{"type":"predicate","verdict":false,"confidence":0.7}]})"
       "\n200",
       ":no:0.3:0.7"},
  };
  for (const auto& c : cases) {
    auto r = read_decision_output(c.out);
    std::string got = r ? "" : r.error();
    if (r) {
      const auto& a = r->answers.at(0);
      got = a.name + ":" + (a.choice ? *a.choice : (*a.yes ? "yes" : "no")) + ":" +
            (a.probability ? fmt::format("{:.3g}", *a.probability) : "-") + ":" + fmt::format("{:.3g}", a.confidence);
      EXPECT_EQ(r->answers.size(), 1u);
    }
    EXPECT_EQ(got, c.want) << c.out;
  }
  for (const char* usage : {R"("usage":{"cost":-1})", R"("usage":{"cost":"1"})", R"("x":1)"}) {
    auto r = read_decision_reply(std::string(R"({"answers":[{"choice":"a"}],)") + usage + "}");
    ASSERT_TRUE(r) << usage;
    EXPECT_EQ(r->cost_usd, 0.0) << usage;
  }
  EXPECT_EQ(quote_curl_config_value("a\tb\n\"c\\\r\x7f"), "\"a\\tb\\n\\\"c\\\\\\r\x7f\"");
}

}  // namespace
}  // namespace pellakin::computer
