#include "engine/src/provider_admin/local_models.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/answering_http_server.hpp"

namespace pellakin::provider_admin {
namespace {

using pellakin::testing::AnsweringHttpServer;

TEST(LocalModels, NamesByShape) {
  struct Case {
    std::string body;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"models":[{"name":"a"},{"model":"b"},{"name":"c"}]})", {"a", "c"}},
      {R"({"data":[{"id":"x"},"y",{"id":2}]})", {"x"}},
      {R"({"models":[{"name":"m"}],"data":[{"id":"d"}]})", {"m"}},
      {R"({"models":{"name":"m"}})", {}},
      {R"([{"name":"m"}])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_model_names(*json::parse(c.body)), c.names) << c.body;
}

TEST(LocalModels, OnlyAnsweringServersAreListed) {
  AnsweringHttpServer ollama(AnsweringHttpServer::json_answer(R"({"models":[]})"));
  AnsweringHttpServer studio(AnsweringHttpServer::json_answer(R"({"data":[{"id":"qwen"}]})"));
  AnsweringHttpServer missing(AnsweringHttpServer::json_answer("{}", 404));
  AnsweringHttpServer broken(AnsweringHttpServer::json_answer("not json"));
  AnsweringHttpServer silent("", 0, true);
  AnsweringHttpServer large("HTTP/1.1 200 OK\r\n\r\n{\"data\":[],\"pad\":\"" + std::string(4 * 1024 * 1024, 'x') + "\"}");
  int closed_port = 0;
  {
    AnsweringHttpServer gone("");
    closed_port = gone.port();
  }
  auto url = [](const AnsweringHttpServer& s, const char* path) { return s.base() + path; };
  std::vector<std::string> urls = {url(ollama, "/api/tags"), url(studio, "/v1/models"), url(missing, "/"),
                                   url(broken, "/"), url(silent, "/"), url(large, "/"),
                                   "http://127.0.0.1:" + std::to_string(closed_port) + "/"};
  std::vector<LocalModelServer> table;
  const char* names[] = {"ollama", "lmstudio", "missing", "broken", "silent", "large", "closed"};
  for (std::size_t i = 0; i < urls.size(); ++i) table.push_back({names[i], urls[i], "http://base/v1"});
  Json found = rt::block_on(detect_local_models(table));
  EXPECT_EQ(json::write(found), R"([{"name":"ollama","baseUrl":"http://base/v1","models":[]},)"
                                R"({"name":"lmstudio","baseUrl":"http://base/v1","models":["qwen"]}])");
  EXPECT_TRUE(ollama.requests().at(0).starts_with("GET /api/tags HTTP/1.1\r\n"));

  EXPECT_EQ(rt::block_on(probe_local_server(urls[4])).error(), "deadline has elapsed");
  EXPECT_EQ(rt::block_on(probe_local_server(urls[5])).error(), "too large");
  EXPECT_EQ(rt::block_on(probe_local_server(urls[2])).error(), "no answer");
  EXPECT_EQ(rt::block_on(probe_local_server("ftp://x")).error(), "bad url");
}

}  // namespace
}  // namespace pellakin::provider_admin
