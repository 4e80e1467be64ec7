#include "engine/src/provider_admin/endpoint_models.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/answering_http_server.hpp"

namespace pellakin::provider_admin {
namespace {

using pellakin::testing::AnsweringHttpServer;

std::string summary(const std::vector<providers::Listed>& list) {
  std::string out;
  for (const auto& l : list) {
    out += l.option.id + "/" + l.option.name + (l.option.is_default ? "*" : "");
    if (l.option.context_window) out += "@" + std::to_string(*l.option.context_window);
    out += " ";
  }
  return out;
}

TEST(EndpointModels, AnswerForms) {
  struct Case {
    std::string body;
    std::optional<std::string> configured;
    std::string expected;
  } cases[] = {
      {R"({"models":[{"name":"llama3:8b"}]})", std::nullopt, "llama3:8b/llama3:8b "},
      {R"({"data":[{"id":"gpt-x","context_length":8192}]})", std::nullopt, "gpt-x/gpt-x@8192 "},
      {R"({"data":[{"id":"a","context_window":1.5,"context_length":4096}]})", std::nullopt, "a/a@4096 "},
      {R"({"data":[{"id":"a","context_window":0,"context_length":4096}]})", std::nullopt, "a/a "},
      {R"({"data":[{"id":"a","name":" Nice "},{"id":"b"}]})", "c", "c/c* a/Nice b/b "},
      {R"({"data":[{"id":"a"},{"id":"b"}]})", "b", "a/a b/b* "},
      {R"({"models":[{"name":"m"}],"data":[{"id":"d"}]})", std::nullopt, "m/m "},
      {R"({"data":[{"id":"-bad"},{"name":"no id"},"x",{"id":" ok "}]})", std::nullopt, "ok/ok "},
      {R"({"data":{"id":"a"}})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(endpoint_models_from_answer(*json::parse(c.body), c.configured)), c.expected) << c.body;
  }
}

TEST(EndpointModels, AnswerErrors) {
  EXPECT_EQ(read_endpoint_answer(HttpAnswer{}).error(), "The endpoint gave no answer");
  EXPECT_EQ(read_endpoint_answer(HttpAnswer{true, 401, "{}"}).error(), "The endpoint answered HTTP 401");
  EXPECT_EQ(read_endpoint_answer(HttpAnswer{true, 200, "<html>"}).error(), "Could not read the model list");
  auto chunked = read_http_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n",
                                  false, 1000);
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, R"({"a":1})");
  EXPECT_EQ(read_http_answer("HTTP/1.1 200 OK\r\n\r\n" + std::string(101, 'x'), false, 100).error(), "too large");
}

Result<std::vector<providers::Listed>> list(const std::string& base, std::map<std::string, std::string> env = {},
                                            std::string path = "/usr/bin:/bin") {
  providers::EndpointProvider p{"L", base, std::nullopt, std::move(env)};
  return rt::block_on(list_endpoint_models(p, std::chrono::milliseconds(3000), path));
}

TEST(EndpointModels, LiveExchange) {
  AnsweringHttpServer server(AnsweringHttpServer::json_answer(R"({"object":"list","data":[{"id":"m1"}]})"));
  auto found = list(server.base() + "/v1", {{"API_KEY", ""}, {"OPENAI_API_KEY", "sk-unused"}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(summary(*found), "m1/m1 ");
  auto head = server.requests().at(0);
  EXPECT_TRUE(head.starts_with("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()))) << head;
  EXPECT_EQ(head.find("Authorization"), std::string::npos);  // an empty API_KEY decides: no key

  AnsweringHttpServer keyed(AnsweringHttpServer::json_answer(R"({"data":[{"id":"m1"}]})"));
  ASSERT_TRUE(list(keyed.base(), {{"API_KEY", "sk-live-1"}}));
  EXPECT_NE(keyed.requests().at(0).find("GET /models HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(keyed.requests().at(0).find("Authorization: Bearer sk-live-1\r\n"), std::string::npos);

  AnsweringHttpServer denied(AnsweringHttpServer::json_answer(R"({"error":"no"})", 401));
  EXPECT_EQ(list(denied.base()).error(), "The endpoint answered HTTP 401");
}

TEST(EndpointModels, RefusalsAndCleanErrors) {
  // A key is never sent over plain http to another machine; nothing is connected.
  EXPECT_EQ(list("http://models.example.com/v1", {{"API_KEY", "sk-abc"}}).error(),
            "The API key is sent only over https or to a local http:// server (models.example.com is neither)");
  EXPECT_EQ(list("ftp://x").error(), "Invalid base URL");
  EXPECT_EQ(list("https://models.example.com/v1", {}, "/nonexistent").error(),
            "HTTPS endpoints need a TLS client; use a local http:// server or an ACP agent");
  // An error that carries an env value shows it redacted.
  EXPECT_EQ(list("http://models.example.com/v1", {{"API_KEY", "sk-abc"}, {"HOST", "models.example"}}).error(),
            "The API key is sent only over https or to a local http:// server ([redacted].com is neither)");
  int closed_port = 0;
  {
    AnsweringHttpServer gone("");
    closed_port = gone.port();
  }
  EXPECT_EQ(list("http://127.0.0.1:" + std::to_string(closed_port)).error(), "Connection refused");
  AnsweringHttpServer hang("", 0, true);
  EXPECT_EQ(list(hang.base()).error(), "Timed out listing models");
}

}  // namespace
}  // namespace pellakin::provider_admin
