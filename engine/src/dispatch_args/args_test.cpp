#include "engine/src/dispatch_args/args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/result_text.hpp"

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

TEST(ArgReaders, RequiredTextFindsOnlyTheCamelCaseKey) {
  auto args = parse(R"({"agentId":"a1","agent_id":"wrong"})");
  EXPECT_EQ(command_arg_string(args, "delete_history", "agent_id").value(), "a1");

  auto snake = parse(R"({"agent_id":"a1"})");
  EXPECT_EQ(pellakin::testing::error_text(command_arg_string(snake, "delete_history", "agent_id")),
            "invalid args `agentId` for command `delete_history`: command delete_history missing required key agentId");
  EXPECT_EQ(command_arg_opt_string(snake, "delete_history", "agent_id").value(), std::nullopt);
}

TEST(ArgReaders, ArgumentsThatAreNotAnObjectCountAsEmpty) {
  for (const char* text : {"null", "[1,2]", "7", "\"agentId\""}) {
    auto args = parse(text);
    EXPECT_EQ(pellakin::testing::error_text(command_arg_i64(args, "read_trace", "limit")),
              "invalid args `limit` for command `read_trace`: command read_trace missing required key limit");
    EXPECT_EQ(arg_opt_int(args, "read_trace", "limit").value(), std::nullopt) << text;
    EXPECT_EQ(arg_opt_bool(args, "read_trace", "limit").value(), std::nullopt) << text;
    EXPECT_EQ(command_arg_opt_string(args, "read_trace", "limit").value(), std::nullopt) << text;
  }
}

TEST(ArgReaders, IntegerReadersRefuseEverythingButIntegersInRange) {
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
  for (const auto& c : cases) {
    auto args = parse(fmt::format(R"({{"messageId":{}}})", c.value));
    auto req = command_arg_i64(args, "delete_message", "message_id");
    auto opt = arg_opt_int(args, "delete_message", "message_id");
    if (c.ok) {
      EXPECT_EQ(req.value(), *c.ok) << c.value;
      EXPECT_EQ(opt.value(), c.ok) << c.value;
    } else {
      std::string want = fmt::format("invalid args `messageId` for command `delete_message`: {}", c.reason);
      EXPECT_EQ(pellakin::testing::error_text(req), want) << c.value;
      EXPECT_EQ(pellakin::testing::error_text(opt), want) << c.value;
    }
  }
  // Null is absent for the optional reader and a wrong type for the required one.
  auto null_arg = parse(R"({"messageId":null})");
  EXPECT_EQ(arg_opt_int(null_arg, "delete_message", "message_id").value(), std::nullopt);
  EXPECT_EQ(pellakin::testing::error_text(command_arg_i64(null_arg, "delete_message", "message_id")),
            "invalid args `messageId` for command `delete_message`: invalid type: null, expected i64");
}

TEST(ArgReaders, OtherTypes) {
  auto args = parse(R"({"pid":2147483648,"neg":-2147483648,"n":-1,"u":7,"f":5,"g":0.25,"s":"x",
                        "b":0,"t":"true","ids":["a","b"],"mixed":["a",1],"env":{"A":"1"},"badEnv":{"A":1}})");
  EXPECT_EQ(pellakin::testing::error_text(command_arg_i32(args, "stop_agent_process", "pid")),
            "invalid args `pid` for command `stop_agent_process`: invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(command_arg_i32(args, "c", "neg").value(), INT32_MIN);
  EXPECT_EQ(pellakin::testing::error_text(arg_opt_u64(args, "c", "n")), "invalid args `n` for command `c`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(arg_opt_u64(args, "c", "u").value(), 7u);
  EXPECT_EQ(arg_opt_f64(args, "c", "f").value(), 5.0);
  EXPECT_EQ(arg_opt_f64(args, "c", "g").value(), 0.25);
  EXPECT_EQ(pellakin::testing::error_text(arg_opt_f64(args, "c", "s")), "invalid args `s` for command `c`: invalid type: string \"x\", expected f64");
  EXPECT_EQ(pellakin::testing::error_text(arg_opt_bool(args, "c", "b")), "invalid args `b` for command `c`: invalid type: integer `0`, expected a boolean");
  EXPECT_EQ(pellakin::testing::error_text(command_arg_bool(args, "c", "t")),
            "invalid args `t` for command `c`: invalid type: string \"true\", expected a boolean");
  EXPECT_THAT(parse_id_list_arg(args, "c", "ids").value(), ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(pellakin::testing::error_text(parse_id_list_arg(args, "c", "mixed")),
            "invalid args `mixed` for command `c`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(pellakin::testing::error_text(parse_id_list_arg(args, "c", "s")), "invalid args `s` for command `c`: invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(parse_command_args(args, "c", "absent").value(), std::nullopt);
  EXPECT_EQ(arg_opt_string_map(args, "c", "env").value()->at("A"), "1");
  EXPECT_EQ(pellakin::testing::error_text(arg_opt_string_map(args, "c", "bad_env")),
            "invalid args `badEnv` for command `c`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(pellakin::testing::error_text(arg_opt_string_map(args, "c", "ids")), "invalid args `ids` for command `c`: invalid type: sequence, expected a map");
}

TEST(ArgReaders, RecordsUseTheReaderMessageAsReason) {
  RecordReader<int> read = [](const Json& v) -> Result<int> {
    if (!v.is_object()) return fail("expected a patch object");
    return static_cast<int>(v.size());
  };
  auto args = parse(R"({"patch":{"a":1,"b":2},"other":3})");
  EXPECT_EQ(command_arg_record(args, "set_agent_savers", "patch", read).value(), 2);
  EXPECT_EQ(pellakin::testing::error_text(command_arg_record(args, "set_agent_savers", "other", read)),
            "invalid args `other` for command `set_agent_savers`: expected a patch object");
  EXPECT_EQ(pellakin::testing::error_text(command_arg_record(args, "set_agent_savers", "missing", read)),
            "invalid args `missing` for command `set_agent_savers`: command set_agent_savers missing required key missing");
  EXPECT_EQ(arg_opt_record(parse(R"({"patch":null})"), "c", "patch", read).value(), std::nullopt);
}

TEST(Replies, ValuesBecomeCompactJson) {
  EXPECT_EQ(take_unit_reply(Status{}).value(), "null");
  EXPECT_EQ(pellakin::testing::error_text(take_unit_reply(Status(fail("Unknown hold")))), "Unknown hold");
  EXPECT_EQ(take_text_reply(std::string("say \"hi\"\n")).value(), R"("say \"hi\"\n")");
  EXPECT_EQ(take_value_reply(Json(1.5)).value(), "1.5");
  EXPECT_EQ(take_value_reply(Json(std::numeric_limits<double>::infinity())).value(), "null");
  auto value = parse(R"({"b":1,"a":{"d":[1,2],"c":null}})");
  EXPECT_EQ(take_value_reply(value).value(), R"({"a":{"c":null,"d":[1,2]},"b":1})");
  EXPECT_EQ(take_record_reply(value).value(), R"({"b":1,"a":{"d":[1,2],"c":null}})");
  EXPECT_EQ(pellakin::testing::error_text(take_value_reply(Result<Json>(fail("agent not found")))), "agent not found");
}

}  // namespace
}  // namespace pellakin::dispatch
