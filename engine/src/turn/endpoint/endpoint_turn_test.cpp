// The endpoint turn against a real HTTP server on 127.0.0.1 that answers from a script.
#include "engine/src/turn/endpoint/endpoint_turn.hpp"
#include "engine/src/run/task_live_record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/free_port.hpp"
#include "engine/testing/chat_engine.hpp"
#include "engine/src/core/trace_log.hpp"
#include "base/process/lookup.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::turn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One connection: reads the request, then plays the steps of the script.
class ScriptedServer {
 public:
  struct Step {
    enum Kind { send, reset, close, hold } kind;
    std::string bytes;
  };

  explicit ScriptedServer(std::vector<Step> steps) : steps_(std::move(steps)) {
    const auto listener = pellakin::testing::listen_on_loopback(0, 4);
    EXPECT_GE(listener.fd, 0);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    release();
    thread_.join();
    ::close(fd_);
  }

  uint16_t port() const { return port_; }
  std::string request() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return got_request_; });
    return request_;
  }
  // Lets a "hold" step go on (it then closes the connection).
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    char buf[4096];
    for (;;) {
      auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto cl = in.find("Content-Length: ");
        std::size_t want = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        if (in.size() >= head_end + 4 + want) break;
      }
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      request_ = in;
      got_request_ = true;
      cv_.notify_all();
    }
    for (const auto& step : steps_) {
      if (step.kind == Step::send) {
        (void)::send(c, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
      } else if (step.kind == Step::reset) {
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      } else if (step.kind == Step::hold) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return released_; });
      } else {
        break;
      }
    }
    ::close(c);
  }

  std::vector<Step> steps_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string request_;
  bool got_request_ = false;
  bool released_ = false;
};

std::string sse(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }
std::string delta(std::string_view text) {
  return sse(json::write(Json{{"choices", Json::array({Json{{"delta", Json{{"content", std::string(text)}}}}})}}));
}
std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

constexpr std::string_view stream_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

class EndpointTurnTest : public ::testing::Test {
 protected:
  EndpointTurnTest() {
    engine.add_agent("a1");
    engine.add_thread(7, "a1");
    task_id = engine.add_task("a1", 7, "running");
    engine.core().live_text_buffers.with([&](auto& b) { b[task_id] = ""; });
  }

  run::Task task() const {
    run::Task t;
    t.id = task_id;
    t.agent_id = "a1";
    t.thread_id = 7;
    return t;
  }
  agent::Agent agent() const {
    agent::Agent a;
    a.id = "a1";
    a.workspace = engine.dir().path().string();
    return a;
  }
  providers::EndpointProvider provider(uint16_t port, std::map<std::string, std::string> env = {}) const {
    return {"Local LLM", fmt::format("http://127.0.0.1:{}/v1/", port), std::string("small-model"), std::move(env)};
  }

  std::string run_turn(const providers::EndpointProvider& p, std::function<void()> while_running = {}) {
    auto [sender, receiver] = core::one_shot<Json>();
    auto a = agent();
    auto t = task();
    EndpointTurnInput input{"hello there", false};
    auto job = [&]() -> rt::Task<std::string> { co_return co_await endpoint_turn(engine.core_ptr(), p, a, t, input, receiver); };
    auto fut = rt::spawn_future(job());
    if (while_running) {
      while_running();
      sender.send(Json(nullptr));
    }
    return fut.get();
  }

  // (role, content) of the chat's messages in order.
  std::vector<std::pair<std::string, std::string>> messages() {
    std::vector<std::pair<std::string, std::string>> out;
    auto st = engine.db().query("SELECT role, content FROM messages WHERE thread_id = 7 ORDER BY id");
    while (*st->step()) out.emplace_back(st->text(0), st->text(1));
    return out;
  }
  std::vector<std::string> deltas() {
    std::vector<std::string> out;
    for (const auto& e : engine.events()) {
      if (e.name == "agent://delta") out.push_back(e.payload["text"].get<std::string>());
    }
    return out;
  }

  pellakin::testing::ChatEngine engine;
  int64_t task_id = 0;
};

TEST_F(EndpointTurnTest, StreamedAnswerBecomesOneMessageWithUsage) {
  ScriptedServer server({{ScriptedServer::Step::send,
                          std::string(stream_head) + chunk(delta("Hello ")) + chunk(delta("from the ")) +
                              chunk(delta("model.")) +
                              chunk(sse(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":5}})")) +
                              chunk("data: [DONE]\n\n") + "0\r\n\r\n"},
                         {ScriptedServer::Step::hold, ""}});
  std::string status = run_turn(provider(server.port()));
  server.release();
  EXPECT_EQ(status, "done");
  EXPECT_EQ(messages(), (std::vector<std::pair<std::string, std::string>>{{"assistant", "Hello from the model."}}));
  EXPECT_EQ(deltas(), (std::vector<std::string>{"Hello ", "from the ", "model."}));
  EXPECT_EQ(engine.value("SELECT input_tokens FROM tasks WHERE id = ?1", task_id), 12);
  EXPECT_EQ(engine.value("SELECT output_tokens FROM tasks WHERE id = ?1", task_id), 5);
  EXPECT_EQ(engine.value("SELECT runs FROM agents WHERE id = 'a1'"), 1);
  EXPECT_EQ(engine.value("SELECT input_tokens FROM agents WHERE id = 'a1'"), 12);
  EXPECT_EQ(engine.core().live_text_buffers.snapshot()[task_id], "Hello from the model.");
  run::TurnStats stats = run::take_turn_stats(engine.core(), task_id);
  EXPECT_EQ(stats.context_tokens, 12);
  ASSERT_TRUE(stats.first_usage);
  EXPECT_FALSE(stats.first_usage->session_resumed);
  EXPECT_TRUE(stats.last_request_ms);

  std::string request = server.request();
  EXPECT_THAT(request, HasSubstr("POST /v1/chat/completions HTTP/1.1\r\n"));
  EXPECT_THAT(request, HasSubstr(fmt::format("Host: 127.0.0.1:{}\r\n", server.port())));
  EXPECT_THAT(request, Not(HasSubstr("Authorization")));
  auto body = json::parse(request.substr(request.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body);
  EXPECT_EQ(json::write(*body),
            R"({"messages":[{"content":"hello there","role":"user"}],"model":"small-model","stream":true,)"
            R"("stream_options":{"include_usage":true}})");
}

TEST_F(EndpointTurnTest, HistoryPersonaAndKeyReachTheServer) {
  engine.exec("UPDATE agents SET persona = 'Be brief.' WHERE id = 'a1'");
  // The second a walled run wrote: this agent's runs reach further, so it is that run's note.
  engine.exec("INSERT INTO memories (agent_id, text, inclusion, origin, created_at, updated_at, writer_reach) "
              "VALUES ('a1', 'run   it', 'essential', 'automatic', 1, 1, 2), "
              "('a1', 'likes   tea, pin 55117-kettle', 'essential', 'manual', 1, 1, NULL)");
  engine.exec("INSERT INTO messages (agent_id, role, content, created_at, thread_id) VALUES "
              "('a1', 'user', 'q1 55117-kettle', 1, 7), ('a1', 'system', 'note', 1, 7), ('a1', 'assistant', 'a1', 1, 7), "
              "('a1', 'user', 'elsewhere', 1, NULL)");
  engine.exec(fmt::format("INSERT INTO messages (agent_id, role, content, created_at, thread_id, task_id) VALUES "
                          "('a1', 'user', 'hello there', 1, 7, {})",
                          task_id));
  ScriptedServer server({{ScriptedServer::Step::send, "HTTP/1.1 200 OK\r\n\r\n" + delta("ok") + "data: [DONE]\n"}});
  auto a = agent();
  a.persona = "Be\nbrief. Door 55117-kettle.";
  a.persona_writer_reach = 2;  // a walled run's words, as that memory's
  // Made a secret after the instructions, the memory and the chat were stored: hidden from the
  // server too.
  rt::register_secrets(std::string("55117-kettle"));
  auto [sender, receiver] = core::one_shot<Json>();
  auto p = provider(server.port(), {{"API_KEY", "local-secret-key"}});
  auto t = task();
  EndpointTurnInput input{"hello there", false};
  EXPECT_EQ(rt::block_on(endpoint_turn(engine.core_ptr(), p, a, t, input, receiver)), "done");
  std::string request = server.request();
  EXPECT_THAT(request, HasSubstr("Authorization: Bearer local-secret-key\r\n"));
  auto body = json::parse(request.substr(request.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body);
  EXPECT_EQ(json::write((*body)["messages"]),
            R"([{"content":")" + std::string(memory::kWalledRunInstructions) +
                R"(\n- \"Be brief. Door [REDACTED].\"\n\nMemories\n- likes tea, pin [REDACTED]\n)" +
                std::string(memory::kWalledRunNotes) +
                R"(\n- \"run it\"","role":"system"},{"content":"q1 [REDACTED]","role":"user"},)"
            R"({"content":"a1","role":"assistant"},{"content":"hello there","role":"user"}])");
  // The user's own instructions stand as written.
  a.persona_writer_reach.reset();
  EXPECT_EQ(endpoint_conversation(engine.core(), a, t, "hi").front().content.rfind("Be\nbrief. Door [REDACTED].\n\nMemories\n", 0),
            0u);
}

TEST_F(EndpointTurnTest, FailuresEndTheTurnWithTheirNote) {
  struct Case {
    std::string name;
    std::vector<ScriptedServer::Step> steps;
    std::vector<std::pair<std::string, std::string>> messages;
  };
  std::vector<Case> cases = {
      {"http error",
       {{ScriptedServer::Step::send,
         "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n\r\n{\"error\":{\"message\":\"no such model\"}}"}},
       {{"system", "Local LLM: HTTP 404: no such model"}}},
      {"broken stream",
       {{ScriptedServer::Step::send, std::string(stream_head) + chunk(delta("partial answer "))},
        {ScriptedServer::Step::reset, ""}},
       {{"assistant", "partial answer "}, {"system", "Local LLM: connection lost: Connection reset by peer"}}},
      {"error inside the stream",
       {{ScriptedServer::Step::send,
         "HTTP/1.1 200 OK\r\n\r\n" + delta("so far ") + sse(R"({"error":{"message":"overloaded"}})")}},
       {{"assistant", "so far "}, {"system", "Local LLM: overloaded"}}},
      {"chunked stream cut inside an event",
       {{ScriptedServer::Step::send, std::string(stream_head) + chunk(delta("Hello ")) + chunk(delta("from the")) +
                                         "40\r\ndata: {\"choi"},
        {ScriptedServer::Step::close, ""}},
       {{"assistant", "Hello from the"}, {"system", "Local LLM: connection lost: the answer ended before its last chunk"}}},
      {"unchunked answer closed short of its length",
       {{ScriptedServer::Step::send, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(delta("Hello ").size() + 50) +
                                         "\r\n\r\n" + delta("Hello ")},
        {ScriptedServer::Step::close, ""}},
       {{"assistant", "Hello "}, {"system", "Local LLM: connection lost: the answer ended 50 bytes short of its length"}}},
      {"unchunked stream closed inside an event",
       {{ScriptedServer::Step::send, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + delta("Hello ") +
                                         delta("from the") + "data: {\"choices\":[{\"delta\":{\"cont"},
        {ScriptedServer::Step::close, ""}},
       {{"assistant", "Hello from the"}, {"system", "Local LLM: connection lost: the answer ended inside an event"}}},
      {"finish reason without usage, then half an event",
       {{ScriptedServer::Step::send, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + delta("Hello ") +
                                         sse(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") +
                                         "data: {\"choices\":[{\"delta\":{\"cont"},
        {ScriptedServer::Step::close, ""}},
       {{"assistant", "Hello "}, {"system", "Local LLM: connection lost: the answer ended inside an event"}}},
      {"unchunked stream closed after an event it cannot read",
       {{ScriptedServer::Step::send, "HTTP/1.1 200 OK\r\n\r\n" + delta("Hello ") + sse(R"({"choices":[{"delta":)")},
        {ScriptedServer::Step::close, ""}},
       {{"assistant", "Hello "}, {"system", "Local LLM: connection lost: the answer's last event could not be read"}}},
      {"not http", {{ScriptedServer::Step::send, "ICY 200 OK\r\n\r\n"}}, {{"system", "Local LLM: the server did not answer with HTTP"}}},
      {"closed early", {{ScriptedServer::Step::close, ""}}, {{"system", "Local LLM: the server closed without answering"}}},
      {"empty stream", {{ScriptedServer::Step::send, "HTTP/1.1 200 OK\r\n\r\ndata: [DONE]\n\n"}},
       {{"system", "Local LLM: the model sent no text"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.exec("DELETE FROM messages");
    ScriptedServer server(c.steps);
    EXPECT_EQ(run_turn(provider(server.port())), "failed");
    EXPECT_EQ(messages(), c.messages);
  }
  EXPECT_EQ(engine.value("SELECT runs FROM agents WHERE id = 'a1'"), 0);
}

// An answer whose finish reason and usage were read is whole, whatever follows them: half an
// event and the close, a cut before the last chunk, a reset, an event it cannot read. One cut
// before its usage came still fails (the table above).
TEST_F(EndpointTurnTest, AnAnswerWithItsFinishAndUsageIsDoneWhateverFollows) {
  const std::string whole = delta("All said.") + sse(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") +
                            sse(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})");
  const std::string half = "data: {\"choices\":[{\"delta\":{\"cont";
  const std::string unchunked = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<ScriptedServer::Step> steps;
  };
  const std::vector<Case> cases = {
      {"unchunked, half an event, then the close",
       {{ScriptedServer::Step::send, unchunked + whole + half}, {ScriptedServer::Step::close, ""}}},
      {"chunked, half an event, cut before the last chunk",
       {{ScriptedServer::Step::send, std::string(stream_head) + chunk(whole) + "40\r\n" + half},
        {ScriptedServer::Step::close, ""}}},
      {"then a reset", {{ScriptedServer::Step::send, std::string(stream_head) + chunk(whole)}, {ScriptedServer::Step::reset, ""}}},
      {"then an event it cannot read",
       {{ScriptedServer::Step::send, unchunked + whole + sse(R"({"choices":[{"delta":)")}, {ScriptedServer::Step::close, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.exec("DELETE FROM messages");
    ScriptedServer server(c.steps);
    EXPECT_EQ(run_turn(provider(server.port())), "done");
    EXPECT_EQ(messages(), (std::vector<std::pair<std::string, std::string>>{{"assistant", "All said."}}));
  }
}

// Without chunking, the close is the end of the answer: one that gave its finish reason, or all
// the bytes its length named, is done; so is one that the close ends between two events.
TEST_F(EndpointTurnTest, AnUnchunkedStreamEndsWithTheClose) {
  const std::string finished = delta("All said.") + sse(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  const std::string between = delta("All said.");
  for (const auto& [said, length] :
       {std::pair{finished, std::string()}, std::pair{finished, "Content-Length: " + std::to_string(finished.size()) + "\r\n"},
        std::pair{between, std::string()}}) {
    SCOPED_TRACE(said + length);
    engine.exec("DELETE FROM messages");
    ScriptedServer server({{ScriptedServer::Step::send,
                            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n" + length + "\r\n" + said},
                           {ScriptedServer::Step::close, ""}});
    EXPECT_EQ(run_turn(provider(server.port())), "done");
    EXPECT_EQ(messages(), (std::vector<std::pair<std::string, std::string>>{{"assistant", "All said."}}));
  }
}

TEST_F(EndpointTurnTest, SlowServerWaitsUntilCancelledAndKeepsThePartialAnswer) {
  ScriptedServer server({{ScriptedServer::Step::send, std::string(stream_head) + chunk(delta("thinking about "))},
                         {ScriptedServer::Step::hold, ""}});
  std::string status = run_turn(provider(server.port()), [&] {
    // The server holds the connection open; the turn ends only when it is cancelled.
    for (;;) {
      if (engine.core().live_text_buffers.snapshot()[task_id] == "thinking about ") break;
      std::this_thread::yield();
    }
  });
  server.release();
  EXPECT_EQ(status, "cancelled");
  EXPECT_EQ(messages(), (std::vector<std::pair<std::string, std::string>>{{"assistant", "thinking about "}}));
}

TEST_F(EndpointTurnTest, RefusedAddressesContactNothing) {
  struct Case {
    std::string base_url;
    std::map<std::string, std::string> env;
    std::string note;
  } cases[] = {
      {"ftp://127.0.0.1/v1", {}, "Invalid base URL"},
      {"http://example.invalid:8080/v1", {{"OPENAI_API_KEY", "sk-live-abcdefgh123"}},
       "Local LLM: the API key is sent only over https or to a local http:// server (example.invalid is neither)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    engine.exec("DELETE FROM messages");
    providers::EndpointProvider p{"Local LLM", c.base_url, std::nullopt, c.env};
    EXPECT_EQ(run_turn(p), "failed");
    EXPECT_EQ(messages(), (std::vector<std::pair<std::string, std::string>>{{"system", c.note}}));
  }
}

TEST_F(EndpointTurnTest, HttpsGoesThroughCurl) {
  providers::EndpointProvider p{"Remote", "https://host.invalid/v1", std::nullopt, {{"API_KEY", "k\"ey\\1"}}};
  // Without curl on the child PATH there is no TLS client.
  engine.core().child_path.with([&](auto& path) { path = engine.dir().path().string(); });
  EXPECT_EQ(run_turn(p), "failed");
  EXPECT_EQ(messages(), (std::vector<std::pair<std::string, std::string>>{
                            {"system", "HTTPS endpoints need a TLS client; use a local http:// server or an ACP agent"}}));
  auto curl = process::find_executable("curl", "/usr/bin:/bin");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  // A host that does not resolve: curl's own error text replaces the closed-without-answer one.
  engine.exec("DELETE FROM messages");
  engine.core().child_path.with([&](auto& path) { path = "/usr/bin:/bin"; });
  EXPECT_EQ(run_turn(p), "failed");
  auto stored = messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_THAT(stored[0].second, HasSubstr("Remote: curl: (6)"));
  EXPECT_THAT(stored[0].second, HasSubstr("host.invalid"));
}

TEST(CurlConfig, TheKeyIsQuotedAndTheBodyTravelsApart) {
  auto input = endpoint_curl_input(std::string("a\"b\\c"), R"({"x":"q\"z"})");
  EXPECT_EQ(process::curl_config_text(input),
            "request = \"POST\"\nheader = \"Content-Type: application/json\"\nheader = \"Accept: text/event-stream\"\n"
            "header = \"Authorization: Bearer a\\\"b\\\\c\"\n"
            "data-binary = \"@/dev/fd/3\"\n");
  EXPECT_EQ(input.body, R"({"x":"q\"z"})");
}

TEST(EndpointRequest, AddressesAndRequestBytes) {
  auto url = http::parse_http_url(" http://127.0.0.1:8080/llm/ ");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, (HttpUrl{"127.0.0.1", "/llm", 8080, false}));
  EXPECT_EQ(endpoint_request_write(*url, url->path + "/models", std::nullopt, std::nullopt),
            "GET /llm/models HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: text/event-stream, application/json\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(endpoint_host_header(*http::parse_http_url("http://127.0.0.1")), "127.0.0.1");
  EXPECT_EQ(endpoint_host_header(*http::parse_http_url("https://api.example.com:443/api")), "api.example.com");
  EXPECT_EQ(endpoint_host_header(*http::parse_http_url("https://api.example.com:8443/api")), "api.example.com:8443");
  EXPECT_EQ(endpoint_api_key({{"API_KEY", ""}, {"OPENAI_API_KEY", "k"}}), std::nullopt);
  EXPECT_EQ(endpoint_api_key({{"OPENAI_API_KEY", "k"}}), std::optional<std::string>("k"));
  EXPECT_EQ(endpoint_api_key({{"API_KEY", "a\x01"}}), std::nullopt);
  EXPECT_TRUE(is_loopback_host("127.0.0.1"));
  EXPECT_TRUE(is_loopback_host("LocalHost"));
  EXPECT_TRUE(is_loopback_host("[::1]"));
  EXPECT_FALSE(is_loopback_host("127.0.0.1.example.com"));
  EXPECT_FALSE(is_loopback_host("10.0.0.1"));
}

TEST_F(EndpointTurnTest, SecretSplitAcrossChunksNeverShows) {
  const std::string secret = "Zq7uPlm4Wx9Kd2Ry";
  rt::register_secrets(secret);
  engine.core().trace_enabled = true;
  ScriptedServer server({{ScriptedServer::Step::send, std::string(stream_head) + chunk(delta("the password is " + secret.substr(0, 7))) +
                                                           chunk(delta(secret.substr(7) + " and more")) +
                                                           chunk("data: [DONE]\n\n") + "0\r\n\r\n"}});
  EXPECT_EQ(run_turn(provider(server.port())), "done");
  auto stored = messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].second, "the password is [REDACTED] and more");
  for (const auto& e : engine.events()) EXPECT_THAT(json::write(e.payload), Not(HasSubstr(secret.substr(0, 7)))) << e.name;
  std::string shown;
  for (const auto& d : deltas()) shown += d;
  EXPECT_EQ(shown, "the password is [REDACTED] and more");
  auto trace = core::read_trace_lines(engine.core(), std::nullopt);
  ASSERT_TRUE(trace);
  EXPECT_THAT(core::trace_lines_reply(*trace), Not(HasSubstr(secret.substr(0, 7))));
}

}  // namespace
}  // namespace pellakin::turn
