#include "engine/src/remote/request_bodies.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::remote {

TEST(RequestBodies, CommandCallsTakeArgumentsAsTheyCame) {
  struct {
    std::string body;
    std::string cmd;
    std::string args;
  } cases[] = {
      {R"({"cmd":"list_agents"})", "list_agents", "null"},
      {R"(  {"args":"x","cmd":"a"} )", "a", R"("x")"},
      {R"({"cmd":"a","args":7})", "a", "7"},
      {R"({"cmd":"a","args":[1,{"b":null}]})", "a", R"([1,{"b":null}])"},
      {R"({"cmd":"a","args":{"id":"x"},"extra":{"deep":[1,2]}})", "a", R"({"id":"x"})"},
      {R"({"cmd":"a","args":null})", "a", "null"},
      {R"(["a"])", "a", "null"},
      {R"(["a",{"k":1}])", "a", R"({"k":1})"},
      // Every byte is kept, the delete character included.
      {"{\"cmd\":\"a\x7f" "b\",\"args\":\"\x7f\"}", "a\x7f" "b", "\"\x7f\""},
  };
  for (auto& c : cases) {
    auto body = read_rpc_body(c.body);
    ASSERT_TRUE(body) << c.body << ": " << body.error();
    EXPECT_EQ(body->cmd, c.cmd);
    EXPECT_EQ(json::write(body->args), c.args);
  }
}

// A call without arguments is read without the JSON reader: it must read every body as the
// reader does, and leave every other body to it.
TEST(RequestBodies, ACallWithoutArgumentsReadsAsTheJsonReaderReadsIt) {
  const std::string bodies[] = {
      R"({"cmd":"get_settings"})", " \t\r\n{ \"cmd\" :\n\"list_agents\" }\r\n", R"({"cmd":""})",
      R"({"cmd":"a b~!"})", "{\"cmd\":\"a\x7f\"}", R"({"cmd":"a\"b"})", R"({"cmd":"a\\b"})",
      R"({"cmd":"\u0061"})", "{\"cmd\":\"caf\xc3\xa9\"}", "{\"cmd\":\"a\tb\"}", R"({"cmd":"a","args":1})",
      R"({"cmd":"a"}x)", R"({"cmd":"a")", R"({"cmd":"a"}})", R"({"cmd" "a"})", R"({"Cmd":"a"})",
      std::string("{\"cmd\":\"a\"}\0", 12), "{\"cmd\":\"a\"}\f",
  };
  for (const auto& body : bodies) {
    auto read = read_rpc_body(body);
    auto value = json::parse(body);
    bool reader_takes = value && value->is_object() && value->contains("cmd") && (*value)["cmd"].is_string();
    ASSERT_EQ(read.has_value(), reader_takes) << body;
    if (!reader_takes) continue;
    EXPECT_EQ(read->cmd, (*value)["cmd"].get<std::string>()) << body;
    EXPECT_EQ(json::write(read->args), json::write(value->value("args", Json(nullptr)))) << body;
  }
}

TEST(RequestBodies, CommandCallFailures) {
  struct {
    std::string body;
    std::string error;  // a prefix of the error text
  } cases[] = {
      {R"({"args":1})", "missing field `cmd`"},
      {R"({"cmd":5})", "invalid type: integer `5`, expected a string"},
      {R"({"cmd":null})", "invalid type: null, expected a string"},
      {R"({"cmd":"a","cmd":"b"})", "duplicate field `cmd`"},
      {R"({"cmd":"a"} {"cmd":"b"})", "trailing characters at line 1 column"},
      {"   ", "EOF while parsing a value"},
      {"", "EOF while parsing a value"},
      {R"("cmd")", "invalid type: string \"cmd\", expected struct RpcBody"},
      {"[]", "invalid length 0, expected struct RpcBody with 2 elements"},
      {R"(["a",1,2])", "trailing characters"},
      {R"({"cmd":"a","args":{"x":[1,}})", "expected value at line 1 column"},
      {"{\"cmd\":\"a\xff\"}", "invalid string"},
  };
  for (auto& c : cases) {
    auto body = read_rpc_body(c.body);
    ASSERT_FALSE(body) << c.body;
    EXPECT_TRUE(body.error().starts_with(c.error)) << c.body << ": " << body.error();
  }
}

TEST(RequestBodies, NestingStopsAtThe128thLevel) {
  auto nested = [](int levels) {
    // The body's own object is the first level.
    return R"({"cmd":"a","args":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(read_rpc_body(nested(127)));
  auto deep = read_rpc_body(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded")) << deep.error();
  EXPECT_FALSE(read_pair_body(R"({"code":"1","x":)" + std::string(127, '[') + std::string(127, ']') + "}"));
}

TEST(RequestBodies, PairingRequests) {
  auto only_code = read_pair_body(R"({"code":"123456"})");
  ASSERT_TRUE(only_code);
  EXPECT_EQ(only_code->code, "123456");
  EXPECT_EQ(only_code->device_name, "");
  auto named = read_pair_body(R"({"deviceName":"Phone","code":"9","other":true})");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->device_name, "Phone");
  auto positional = read_pair_body(R"(["9","Tab"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->device_name, "Tab");

  struct {
    std::string body;
    std::string error;
  } failures[] = {
      {R"({"deviceName":"Phone"})", "missing field `code`"},
      {R"({"code":"1","deviceName":null})", "invalid type: null, expected a string"},
      {R"({"code":1})", "invalid type: integer `1`, expected a string"},
      {R"({"code":"1","code":"2"})", "duplicate field `code`"},
      {"[]", "invalid length 0, expected struct PairBody with 2 elements"},
      {"true", "invalid type: boolean `true`, expected struct PairBody"},
  };
  for (auto& c : failures) {
    auto body = read_pair_body(c.body);
    ASSERT_FALSE(body) << c.body;
    EXPECT_TRUE(body.error().starts_with(c.error)) << c.body << ": " << body.error();
  }
}

}  // namespace pellakin::remote
