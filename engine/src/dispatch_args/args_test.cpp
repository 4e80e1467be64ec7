#include "engine/src/dispatch_args/args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/result_text.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

#include <deque>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace pellakin::dispatch {
namespace {


Json parse(std::string_view text) { return *json::parse(text); }

TEST(ArgKeyName, CamelCasesParameterNames) {
  struct Case {
    std::string_view param, key;
  } cases[] = {
      {"agent_id", "agentId"},       {"thread_id", "threadId"},
      {"r#type", "type"},            {"id", "id"},
      {"_x", "x"},                   {"a__b", "aB"},
      {"x_", "x"},                   {"assistant_idle_unload_s", "assistantIdleUnloadS"},
      {"send_screenshots", "sendScreenshots"}, {"consent_usd", "consentUsd"},
      {"__lead", "lead"},            {"a_ß", "aSS"},  // full upper-case mapping
      {"r#", ""},                    {"x_1", "x1"},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_key_name(c.param), c.key) << c.param;
}

// One row's declared arguments, checked as the dispatcher checks them.
struct Declared {
  CompiledArgs spec;
  Declared(std::string_view command, std::initializer_list<ArgSpec> args)
      : spec(compile_args(CommandEntry{command, not_available_remotely, RowFlag::owner, args})) {}
  Result<Args> operator()(std::string_view text) const { return Args::own(spec, parse(text)); }
};

// A row's declarations kept while the tests run, as the table keeps its own.
const Declared& declare(std::string_view command, std::initializer_list<ArgSpec> args) {
  static std::deque<Declared> rows;
  return rows.emplace_back(command, args);
}

using A = ArgType;
constexpr ArgNeed opt = ArgNeed::optional;

TEST(DeclaredArgs, RequiredTextFindsOnlyTheCamelCaseKey) {
  const Declared required("delete_history", {{"agent_id", A::text}});
  EXPECT_EQ(required(R"({"agentId":"a1","agent_id":"wrong"})")->text("agent_id"), "a1");
  EXPECT_EQ(pellakin::testing::error_text(required(R"({"agent_id":"a1"})")),
            "invalid args `agentId` for command `delete_history`: command delete_history missing required key agentId");
  const Declared optional("delete_history", {{"agent_id", A::text, opt}});
  EXPECT_EQ(optional(R"({"agent_id":"a1"})")->opt_text("agent_id"), std::nullopt);
}

TEST(DeclaredArgs, ArgumentsThatAreNotAnObjectCountAsEmpty) {
  const Declared required("read_trace", {{"limit", A::i64}});
  const Declared optional("read_trace", {{"limit", A::i64, opt}, {"on", A::flag, opt}, {"name", A::text, opt}});
  for (const char* text : {"null", "[1,2]", "7", "\"agentId\""}) {
    EXPECT_EQ(pellakin::testing::error_text(required(text)),
              "invalid args `limit` for command `read_trace`: command read_trace missing required key limit");
    auto a = optional(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->opt_i64("limit"), std::nullopt) << text;
    EXPECT_EQ(a->opt_flag("on"), std::nullopt) << text;
    EXPECT_EQ(a->opt_text("name"), std::nullopt) << text;
  }
}

TEST(DeclaredArgs, IntegersRefuseEverythingButIntegersInRange) {
  struct Case {
    std::string_view value;
    std::optional<int64_t> ok;
    std::string_view reason;
  } cases[] = {
      {"12", 12, ""},
      {"-5", -5, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"12.0", {}, "invalid type: floating point `12.0`, expected i64"},
      {"1e3", {}, "invalid type: floating point `1000.0`, expected i64"},
      {"\"12\"", {}, "invalid type: string \"12\", expected i64"},
      {"true", {}, "invalid type: boolean `true`, expected i64"},
      {"[1]", {}, "invalid type: sequence, expected i64"},
      {"{}", {}, "invalid type: map, expected i64"},
      {"9223372036854775808", {}, "invalid value: integer `9223372036854775808`, expected i64"},
      {"18446744073709551615", {}, "invalid value: integer `18446744073709551615`, expected i64"},
  };
  const Declared required("delete_message", {{"message_id", A::i64}});
  const Declared optional("delete_message", {{"message_id", A::i64, opt}});
  for (const auto& c : cases) {
    auto args = fmt::format(R"({{"messageId":{}}})", c.value);
    auto req = required(args);
    auto o = optional(args);
    if (c.ok) {
      EXPECT_EQ(req.value().i64("message_id"), *c.ok) << c.value;
      EXPECT_EQ(o.value().opt_i64("message_id"), c.ok) << c.value;
    } else {
      std::string want = fmt::format("invalid args `messageId` for command `delete_message`: {}", c.reason);
      EXPECT_EQ(pellakin::testing::error_text(req), want) << c.value;
      EXPECT_EQ(pellakin::testing::error_text(o), want) << c.value;
    }
  }
  // Null is absent for an optional argument and a wrong type for a required one.
  EXPECT_EQ(optional(R"({"messageId":null})").value().opt_i64("message_id"), std::nullopt);
  EXPECT_EQ(pellakin::testing::error_text(required(R"({"messageId":null})")),
            "invalid args `messageId` for command `delete_message`: invalid type: null, expected i64");
}

TEST(DeclaredArgs, OtherTypes) {
  const std::string_view args = R"({"pid":2147483648,"neg":-2147483648,"n":-1,"u":7,"f":5,"g":0.25,"s":"x",
                        "b":0,"t":"true","ids":["a","b"],"mixed":["a",1],"env":{"A":"1"},"badEnv":{"A":1},
                        "nums":[1,-2],"badNums":[1,"2"]})";
  auto one = [&](std::string_view command, ArgSpec spec) { return declare(command, {spec})(args); };
  EXPECT_EQ(pellakin::testing::error_text(one("stop_agent_process", {"pid", A::i32})),
            "invalid args `pid` for command `stop_agent_process`: invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(one("c", {"neg", A::i32})->i32("neg"), INT32_MIN);
  EXPECT_EQ(pellakin::testing::error_text(one("c", {"n", A::u64, opt})),
            "invalid args `n` for command `c`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(one("c", {"u", A::u64, opt})->opt_u64("u"), 7u);
  EXPECT_EQ(one("c", {"f", A::f64, opt})->opt_f64("f"), 5.0);
  EXPECT_EQ(one("c", {"g", A::f64, opt})->opt_f64("g"), 0.25);
  EXPECT_EQ(pellakin::testing::error_text(one("c", {"s", A::f64, opt})),
            "invalid args `s` for command `c`: invalid type: string \"x\", expected f64");
  EXPECT_EQ(pellakin::testing::error_text(one("c", {"b", A::flag, opt})),
            "invalid args `b` for command `c`: invalid type: integer `0`, expected a boolean");
  EXPECT_EQ(pellakin::testing::error_text(one("c", {"t", A::flag})),
            "invalid args `t` for command `c`: invalid type: string \"true\", expected a boolean");
  EXPECT_THAT(one("c", {"ids", A::texts})->texts("ids"), ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(pellakin::testing::error_text(one("c", {"mixed", A::texts})),
            "invalid args `mixed` for command `c`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(pellakin::testing::error_text(one("c", {"s", A::texts})),
            "invalid args `s` for command `c`: invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(one("c", {"absent", A::texts, opt})->opt_texts("absent"), std::nullopt);
  EXPECT_THAT(one("c", {"nums", A::i64s})->i64s("nums"), ::testing::ElementsAre(1, -2));
  EXPECT_EQ(pellakin::testing::error_text(one("c", {"bad_nums", A::i64s})),
            "invalid args `badNums` for command `c`: invalid type: string \"2\", expected i64");
  EXPECT_EQ(pellakin::testing::error_text(one("c", {"s", A::i64s})),
            "invalid args `s` for command `c`: invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(one("c", {"env", A::text_map, opt})->opt_text_map("env")->at("A"), "1");
  EXPECT_EQ(pellakin::testing::error_text(one("c", {"bad_env", A::text_map, opt})),
            "invalid args `badEnv` for command `c`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(pellakin::testing::error_text(one("c", {"ids", A::text_map, opt})),
            "invalid args `ids` for command `c`: invalid type: sequence, expected a map");
}

// A map whose entries become a program's environment: each "KEY=value" is one argument's worth.
TEST(DeclaredArgs, ATextMapForAProgramChecksEachWholeEntry) {
  const Declared env("save_mcp_server", {{"env", A::text_map, TextUse::argument, opt}});
  auto with = [&](const std::string& key, const std::string& value) {
    return env(json::write(Json{{"env", Json{{"A", "1"}, {key, value}}}}));
  };
  EXPECT_TRUE(with("TOKEN", std::string(131071 - 6, 'v')));
  EXPECT_EQ(pellakin::testing::error_text(with("TOKEN", std::string(131071 - 5, 'v'))),
            "invalid args `env` for command `save_mcp_server`: TOKEN: must be at most 131071 bytes, the most one "
            "program argument holds (it is 131072)");
  EXPECT_EQ(pellakin::testing::error_text(with("TOKEN", std::string("a\0b", 3))),
            "invalid args `env` for command `save_mcp_server`: TOKEN: must not contain a NUL character");
  EXPECT_EQ(pellakin::testing::error_text(with(std::string("K\0EY", 4), "v")),
            "invalid args `env` for command `save_mcp_server`: K\\u0000EY: must not contain a NUL character");
  // A stored map keeps what it is given.
  const Declared stored("c", {{"env", A::text_map, opt}});
  EXPECT_TRUE(stored(json::write(Json{{"env", Json{{"A", std::string("a\0b", 3)}}}})));
}

Result<int> read_patch(const Json& v) {
  if (!v.is_object()) return fail("expected a patch object");
  return static_cast<int>(v.size());
}

TEST(DeclaredArgs, RecordsUseTheReaderMessageAsReason) {
  const std::string_view args = R"({"patch":{"a":1,"b":2},"other":3})";
  auto one = [&](ArgSpec spec) { return declare("set_agent_savers", {spec})(args); };
  EXPECT_EQ(one({"patch", A::value, ArgNeed::required, checks_as<read_patch>})->record<int>("patch", read_patch).value(), 2);
  EXPECT_EQ(pellakin::testing::error_text(one({"other", A::value, ArgNeed::required, checks_as<read_patch>})),
            "invalid args `other` for command `set_agent_savers`: expected a patch object");
  EXPECT_EQ(pellakin::testing::error_text(one({"missing", A::value, ArgNeed::required, checks_as<read_patch>})),
            "invalid args `missing` for command `set_agent_savers`: command set_agent_savers missing required key missing");
  auto null_patch = declare("c", {{"patch", A::value, opt, checks_as<read_patch>}})(R"({"patch":null})");
  EXPECT_EQ(null_patch->opt_record<int>("patch", read_patch).value(), std::nullopt);
}

// A request record and the one list that declares its command's arguments and fills it.
struct PickRequest {
  std::string name;
  std::optional<std::string> note;
  std::optional<int64_t> limit;
  bool quiet = true;  // a missing flag reads as false, whatever the record's default
  std::vector<std::string> ids;
  std::optional<Json> schedule;
  std::optional<int> patch;
};
constexpr auto pick_args = arg_fields<PickRequest>({
    arg<&PickRequest::name>("name", TextUse::system),
    arg<&PickRequest::note>("note"),
    arg<&PickRequest::limit>("limit"),
    arg<&PickRequest::quiet>("quiet", opt),
    arg<&PickRequest::ids>("ids", TextUse::argument),
    arg<&PickRequest::schedule>("schedule"),
    record_arg<&PickRequest::patch, read_patch>("patch"),
});

// A request record filled from `List` as the dispatcher fills it for command `command`, over
// `start`.
template <const auto& List, class R = typename std::remove_cvref_t<decltype(List)>::Record>
Result<R> filled_from(std::string_view command, std::string_view text, R start = {}) {
  static const CompiledArgs spec = compile_args(
      CommandEntry{command, not_available_remotely, RowFlag::owner, {}, [] { return std::span<const ArgSpec>(List.specs); }});
  auto args = Args::own(spec, parse(text));
  if (!args) return std::unexpected(args.error());
  if (auto ok = List.fill(*args, start); !ok) return std::unexpected(ok.error());
  return start;
}

TEST(ArgFields, OneListDeclaresTheArgumentsAndFillsTheRecord) {
  std::string declared;
  for (const auto& spec : pick_args.specs)
    declared += fmt::format("{}:{}{}{} ", spec.name, arg_type_name(spec.type), spec.need == opt ? "?" : "",
                            spec.use == TextUse::system ? "/sys" : spec.use == TextUse::argument ? "/argv" : "");
  EXPECT_EQ(declared, "name:text/sys note:text? limit:i64? quiet:bool? ids:texts/argv schedule:json? patch:json? ");
  auto fill = [](std::string_view text) { return filled_from<pick_args>("pick", text); };
  auto full = fill(R"({"name":"n","note":"a","limit":3,"quiet":true,"ids":["x","y"],"schedule":{"at":1},"patch":{"a":1}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->name, "n");
  EXPECT_EQ(full->note, "a");
  EXPECT_EQ(full->limit, 3);
  EXPECT_TRUE(full->quiet);
  EXPECT_EQ(full->ids, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(full->schedule, (Json{{"at", 1}}));
  EXPECT_EQ(full->patch, 1);
  auto bare = fill(R"({"name":"n","ids":[]})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->note, std::nullopt);
  EXPECT_EQ(bare->limit, std::nullopt);
  EXPECT_FALSE(bare->quiet);
  EXPECT_EQ(bare->schedule, std::nullopt);
  EXPECT_EQ(bare->patch, std::nullopt);
  // The declarations' checks hold: what a text becomes, a record's own reader.
  EXPECT_EQ(pellakin::testing::error_text(fill("{\"name\":\"a\\u0000b\",\"ids\":[]}")),
            "invalid args `name` for command `pick`: must not contain a NUL character");
  EXPECT_EQ(pellakin::testing::error_text(fill(R"({"name":"n","ids":[],"patch":3})")),
            "invalid args `patch` for command `pick`: expected a patch object");
}

// A bare value that must be given, for the body to read whole (a workflow's graph).
struct GraphRequest {
  Json nodes;
};
constexpr auto graph_args = arg_fields<GraphRequest>({arg<&GraphRequest::nodes>("nodes")});

TEST(ArgFields, ARequiredBareValueIsKeptAsItCame) {
  ASSERT_EQ(graph_args.specs[0].type, ArgType::value);
  ASSERT_EQ(graph_args.specs[0].need, ArgNeed::required);
  auto fill = [](std::string_view text) { return filled_from<graph_args>("graph", text, GraphRequest{"before"}); };
  for (std::string_view value : {R"([{"id":1}])", R"({"a":[true]})", "null", "3", R"("x")"}) {
    auto filled = fill(fmt::format(R"({{"nodes":{}}})", value));
    ASSERT_TRUE(filled) << filled.error();
    EXPECT_EQ(filled->nodes, parse(value)) << value;
  }
  EXPECT_EQ(pellakin::testing::error_text(fill("{}")),
            "invalid args `nodes` for command `graph`: command graph missing required key nodes");
}

TEST(Replies, ValuesBecomeCompactJson) {
  EXPECT_EQ(take_unit_reply(Status{}).value(), "null");
  EXPECT_EQ(pellakin::testing::error_text(take_unit_reply(Status(fail("Unknown hold")))), "Unknown hold");
  EXPECT_EQ(take_text_reply(std::string("say \"hi\"\n")).value(), R"("say \"hi\"\n")");
  EXPECT_EQ(take_record_reply(Json(std::numeric_limits<double>::infinity())).value(), "null");
  auto value = parse(R"({"b":1,"a":{"d":[1,2],"c":null}})");
  EXPECT_EQ(take_record_reply(value).value(), R"({"b":1,"a":{"d":[1,2],"c":null}})");
  EXPECT_EQ(pellakin::testing::error_text(take_record_reply(Result<Json>(fail("agent not found")))), "agent not found");
}

}  // namespace
}  // namespace pellakin::dispatch
