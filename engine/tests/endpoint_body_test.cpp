// An endpoint agent's turn through `pellakin serve`: the request body goes to curl on a pipe of
// its own, so a long history (well past curl's configuration line limit) with bytes curl's
// quoting would drop reaches the HTTPS server exactly as the engine built it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json/json.hpp"
#include "engine/src/pipeline/run_prompt_texts.hpp"
#include "engine/src/turn/endpoint/endpoint_request.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/https_fake.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

// fakes/fake_endpoint: each request body it got, byte for byte.
std::optional<std::string> received_body(const HttpsFake& endpoint, int n) {
  std::ifstream in(endpoint.dir().path() / ("request-" + std::to_string(n) + ".body"), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A custom endpoint provider `provider` ("label") at the fake, and an agent of it: the agent's id.
std::string endpoint_agent(ClaudeServe& serve, const HttpsFake& endpoint, const std::string& provider,
                           const std::string& label, const std::string& name) {
  {
    auto db = serve.db();
    EXPECT_TRUE(db.execute("INSERT INTO custom_providers (id, label, kind, base_url, env_json, created_at) "
                           "VALUES (?1, ?2, 'endpoint', ?3, '{\"API_KEY\":\"sk-e2e-1\"}', 1)",
                           provider, label, endpoint.url() + "/v1"));
  }
  auto agent = serve.rpc("create_agent", Json{{"name", name},
                                              {"provider", provider},
                                              {"workspace", serve.folder("ws-" + name).string()},
                                              {"access", "edit"}});
  EXPECT_TRUE(agent && agent->contains("id"));
  return agent && agent->contains("id") ? (*agent)["id"].get<std::string>() : std::string();
}

TEST(EndpointTurn, AHistoryOf300KiBWithADelByteReachesTheServerByteForByte) {
  HttpsFake endpoint(std::string(PELLAKIN_FAKES_DIR) + "/fake_endpoint");
  ASSERT_TRUE(endpoint.started()) << "the fake endpoint did not start";
  ClaudeServe serve("{}", {{"CURL_CA_BUNDLE", endpoint.cert()}});
  ASSERT_TRUE(serve.ready()) << serve.why();
  const std::string id = endpoint_agent(serve, endpoint, "my-llm", "My LLM", "Eve");
  ASSERT_FALSE(id.empty());

  // The earlier conversation: 300 KiB, one byte 0x7F in the middle of it.
  std::string answer(100 * 1024, 'a');
  answer[50 * 1024] = '\x7f';
  std::vector<turn::ChatMessage> expected = {
      {"user", std::string(100 * 1024, 'u')}, {"assistant", answer}, {"user", std::string(100 * 1024, 'q') + "\"\\"}};
  {
    auto db = serve.db();
    int64_t at = 1;
    for (const auto& m : expected) {
      ASSERT_TRUE(db.execute(
          "INSERT INTO messages (agent_id, thread_id, role, content, created_at) VALUES (?1, NULL, ?2, ?3, ?4)", id,
          m.role, m.content, at++));
    }
  }
  int64_t task = serve.send(id, "go on");
  ASSERT_GT(task, 0);
  EXPECT_EQ(serve.wait_task_end(task), "done");

  auto body = received_body(endpoint, 1);
  ASSERT_TRUE(body) << "the server got no request";
  auto sent = json::parse(*body);
  ASSERT_TRUE(sent && sent->is_object()) << body->substr(0, 200);
  const Json& messages = (*sent)["messages"];
  ASSERT_TRUE(messages.is_array() && !messages.empty());
  if (messages[0]["role"] == "system") expected.insert(expected.begin(), {"system", messages[0]["content"]});
  // An endpoint conversation starts afresh at every turn, so the standing brevity text (an agent's
  // default) follows the prompt.
  expected.push_back({"user", "go on\n\n" + std::string(pipeline::BRIEF_STANDING_TEXT[0]) + "\n" +
                                  std::string(pipeline::BRIEF_STANDING_TEXT[1])});
  std::optional<std::string> model;
  if (sent->contains("model")) model = (*sent)["model"].get<std::string>();
  EXPECT_GT(body->size(), 300u * 1024);
  EXPECT_NE(body->find('\x7f'), std::string::npos);
  EXPECT_TRUE(*body == turn::chat_request_body(expected, model)) << "the body differs";

  // The streamed answer became the agent's reply.
  auto db = serve.db();
  auto reply = db.query_value<std::string>(
      "SELECT content FROM messages WHERE agent_id = ?1 AND role = 'assistant' ORDER BY id DESC LIMIT 1", id);
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, "pong");
}

// A provider's chunk may carry a member nested past the reader's limit; the reader never uses
// it, so the chunk's words still reach the stored reply.
TEST(EndpointTurn, AChunkWithADeeplyNestedExtraMemberKeepsItsText) {
  HttpsFake endpoint(std::string(PELLAKIN_FAKES_DIR) + "/fake_endpoint");
  ASSERT_TRUE(endpoint.started()) << "the fake endpoint did not start";
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  endpoint.dir().write("events", R"({"choices":[{"delta":{"content":"Hello"}}],"trace":)" + deep + "}\n" +
                                     R"({"choices":[{"delta":{"content":" from the P model."}}]})" "\n" +
                                     R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":5}})" "\n"
                                     "[DONE]\n");
  ClaudeServe serve("{}", {{"CURL_CA_BUNDLE", endpoint.cert()}});
  ASSERT_TRUE(serve.ready()) << serve.why();
  const std::string id = endpoint_agent(serve, endpoint, "p-llm", "P LLM", "Pat");
  ASSERT_FALSE(id.empty());
  int64_t task = serve.send(id, "hello?");
  ASSERT_GT(task, 0);
  EXPECT_EQ(serve.wait_task_end(task), "done");
  auto db = serve.db();
  auto reply = db.query_value<std::string>(
      "SELECT content FROM messages WHERE agent_id = ?1 AND role = 'assistant' ORDER BY id DESC LIMIT 1", id);
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, "Hello from the P model.");
}

// curl takes the chunked coding off the answer: a chunked answer the server cuts before its last
// chunk (no finish reason, no "[DONE]"), one that stops short of the length it named, or an
// unchunked one that the close cuts inside an event, fails as a lost connection keeping the text
// it got, while an unchunked one that the close ends after its finish reason, or at the length it
// named, is whole.
TEST(EndpointTurn, AnHttpsAnswerCutBeforeItsLastChunkFailsKeepingItsText) {
  HttpsFake endpoint(std::string(PELLAKIN_FAKES_DIR) + "/fake_endpoint");
  ASSERT_TRUE(endpoint.started()) << "the fake endpoint did not start";
  ClaudeServe serve("{}", {{"CURL_CA_BUNDLE", endpoint.cert()}});
  ASSERT_TRUE(serve.ready()) << serve.why();
  const std::string id = endpoint_agent(serve, endpoint, "cut-llm", "Cut LLM", "Cody");
  ASSERT_FALSE(id.empty());
  const std::string words = R"({"choices":[{"delta":{"content":"Hello "}}]})" "\n"
                            R"({"choices":[{"delta":{"content":"from the"}}]})" "\n";
  struct Case {
    std::string ending, events, status, note;
  } cases[] = {
      {"cut", words, "failed", "Cut LLM: connection lost: curl: ("},
      {"short", words, "failed", "Cut LLM: connection lost: curl: (18)"},
      {"inside", words, "failed", "Cut LLM: connection lost: the answer ended inside an event"},
      {"close", words + R"({"choices":[{"delta":{},"finish_reason":"stop"}]})" "\n", "done", ""},
      {"length", words, "done", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    endpoint.dir().write("ending", c.ending);
    endpoint.dir().write("events", c.events);
    const int64_t before = serve.sql_value("SELECT COALESCE(MAX(id), 0) FROM messages");
    int64_t task = serve.send(id, "hello?");
    ASSERT_GT(task, 0);
    EXPECT_EQ(serve.wait_task_end(task), c.status);
    std::vector<std::pair<std::string, std::string>> said;
    auto db = serve.db();
    auto st = db.query("SELECT role, content FROM messages WHERE agent_id = ?1 AND id > ?2 AND role != 'user' ORDER BY id",
                       id, before);
    ASSERT_TRUE(st);
    while (st->step().value_or(false)) said.emplace_back(st->text(0), st->text(1));
    ASSERT_EQ(said.size(), c.note.empty() ? 1u : 2u) << (said.empty() ? "" : said.back().second);
    EXPECT_EQ(said[0], (std::pair<std::string, std::string>{"assistant", "Hello from the"}));
    if (!c.note.empty()) {
      EXPECT_EQ(said[1].first, "system");
      EXPECT_TRUE(said[1].second.starts_with(c.note)) << said[1].second;
    }
  }
}

}  // namespace
}  // namespace pellakin::e2e
