// The listener in process over a real engine database: the switch with its files and port, and
// one connection's limits with shortened time limits.
#include "engine/src/automation/automation_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/free_port.hpp"
#include "base/testing/http_client.hpp"
#include "base/testing/slow_clients.hpp"
#include "engine/src/automation/automation_commands.hpp"
#include "engine/src/dispatch/dispatcher.hpp"
#include "engine/src/dispatch/table.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::automation {
namespace {

using pellakin::testing::HttpClient;

int file_mode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class AutomationListener : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.add_agent(pellakin::testing::AgentSpec{.id = "a1", .name = "Ada"});
    state = std::make_shared<AutomationServerState>(engine.core());
  }
  void TearDown() override { rt::block_on(stop_automation_at_serve(state)); }

  Json set(bool enabled, std::optional<bool> rotate = std::nullopt) {
    Json args{{"enabled", enabled}};
    if (rotate) args["rotateToken"] = *rotate;
    auto reply = rt::block_on(dispatch::run_command(*dispatch::find_command("set_automation"),
                                                   dispatch::CommandContext{engine.core(), state}, args));
    if (!reply) throw std::runtime_error(reply.error());
    return json::parse(*reply).value();
  }
  std::filesystem::path files() const { return engine.core()->data_dir / "automation"; }
  uint16_t port() const { return static_cast<uint16_t>(std::stoi(*const_cast<AutomationListener*>(this)->engine.setting("automationPort"))); }
  std::string token() { return *engine.setting("automationToken"); }
  // The whole answer to raw bytes.
  std::string exchange(std::string_view bytes) { return pellakin::testing::http_exchange(port(), bytes); }
  std::string get(std::string_view path, std::string_view extra = {}) {
    return exchange(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", path, port(), extra));
  }

  pellakin::testing::TestEngine engine;
  std::shared_ptr<AutomationServerState> state;
};

TEST_F(AutomationListener, SwitchingOnMakesTokensPortAndFilesAndOffKeepsTheTokens) {
  auto got = rt::block_on(dispatch::run_command(*dispatch::find_command("get_automation"),
                                                dispatch::CommandContext{engine.core(), state}, Json::object()));
  Json fresh = json::parse(got.value()).value();
  EXPECT_EQ(json::write(fresh),
            R"({"enabled":false,"port":null,"token":null,"baseUrl":null,"feedUrl":null,"agentIds":[],"filesDir":null})");

  Json on = set(true);
  const std::string tok = token();
  const uint16_t p = port();
  EXPECT_EQ(tok.size(), 64u);
  EXPECT_EQ(on["token"], tok);
  EXPECT_EQ(on["baseUrl"], fmt::format("http://127.0.0.1:{}", p));
  EXPECT_EQ(on["feedUrl"], fmt::format("http://127.0.0.1:{}/feed/{}.ics", p, *engine.setting("automationFeedToken")));
  EXPECT_EQ(on["filesDir"], files().string());
  EXPECT_EQ(engine.setting("automationEnabled"), "true");
  EXPECT_EQ(file_mode(files()), 0700);
  for (const char* name : {"url", "token", "headers"}) EXPECT_EQ(file_mode(files() / name), 0600) << name;
  EXPECT_EQ(fs::read_file(files() / "url").value(), fmt::format("http://127.0.0.1:{}\n", p));
  EXPECT_EQ(fs::read_file(files() / "token").value(), tok + "\n");
  EXPECT_EQ(fs::read_file(files() / "headers").value(), "Authorization: Bearer " + tok + "\n");
  EXPECT_EQ(pellakin::testing::status_of(get("/v1/agents", "Authorization: Bearer " + tok + "\r\n")), 200);

  // Again: the same tokens, port and running listener; a leftover partial file is no obstacle.
  ASSERT_TRUE(fs::write_file_atomic(files() / ".url.partial", "junk"));
  set(true);
  EXPECT_EQ(token(), tok);
  EXPECT_EQ(port(), p);
  EXPECT_FALSE(std::filesystem::exists(files() / ".url.partial"));

  Json off = set(false);
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["token"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(files()));
  EXPECT_EQ(token(), tok) << "off keeps the tokens";
  HttpClient refused(p, 1);
  EXPECT_FALSE(refused.connected()) << "the listener stopped";

  set(false, true);
  EXPECT_NE(token(), tok) << "a rotation while off still replaces the tokens";
}

TEST_F(AutomationListener, ATakenStoredPortMovesToOneTheSystemPicks) {
  const auto blocker = pellakin::testing::listen_on_loopback(0, 1);
  ASSERT_GE(blocker.fd, 0);
  const uint16_t taken = blocker.port;
  engine.exec_args("INSERT INTO settings (key, value) VALUES ('automationPort', ?1)", std::to_string(taken));
  set(true);
  EXPECT_NE(port(), taken);
  EXPECT_EQ(pellakin::testing::status_of(get("/v1/agents")), 401);
  ::close(blocker.fd);
}

TEST_F(AutomationListener, OneRequestPerConnectionUnderItsLimits) {
  state->head_timeout = std::chrono::milliseconds(300);
  state->request_timeout = std::chrono::milliseconds(1500);
  set(true);
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port());
  const std::string auth = "Authorization: Bearer " + token() + "\r\n";
  auto error_of = [](const std::string& reply) { return pellakin::testing::body_of(reply); };

  // Silence: 408 once the head's time is up.
  {
    HttpClient c(port());
    std::string reply = c.read_to_end();
    EXPECT_EQ(pellakin::testing::status_of(reply), 408);
    EXPECT_EQ(error_of(reply), R"({"error":"Request timed out"})");
  }
  // Half a body: 408 once the whole request's time is up.
  {
    HttpClient c(port());
    c.send("POST /v1/agents/a1/messages HTTP/1.1\r\n" + host + auth + "Content-Length: 20\r\n\r\n{\"conte");
    EXPECT_EQ(pellakin::testing::status_of(c.read_to_end()), 408);
  }
  // A head of exactly 16,384 bytes with its blank line passes, sent a byte at a time; one more
  // byte is too large.
  auto padded = [&](std::size_t total) {
    std::string head = "GET /v1/agents HTTP/1.1\r\n" + host + auth + "X-Pad: ";
    head += std::string(total - head.size() - 4, 'p');
    return head + "\r\n\r\n";
  };
  {
    state->head_timeout = std::chrono::milliseconds(20'000);
    state->request_timeout = std::chrono::milliseconds(20'000);
    HttpClient c(port());
    std::string head = padded(16384);
    ASSERT_EQ(head.size(), 16384u);
    for (std::size_t i = 0; i < head.size(); i += 1 + i % 7) c.send(head.substr(i, 1 + i % 7));
    EXPECT_EQ(pellakin::testing::status_of(c.read_to_end()), 200);
  }
  EXPECT_EQ(pellakin::testing::status_of(exchange(padded(16385))), 431);

  const std::pair<std::string, std::string> refusals[] = {
      {"GET /v1/agents HTTP/1.1\r\n" + host + auth + "Origin: \r\n\r\n", R"({"error":"Browser requests are refused"})"},
      {"GET /v1/agents HTTP/1.1\r\nHost: localhost\r\n" + auth + "\r\n", R"({"error":"Invalid Host header"})"},
      {"POST /v1/agents/a1/messages HTTP/1.1\r\n" + host + "\r\n", R"({"error":"Missing or invalid token"})"},
      {"POST /v1/agents/a1/messages HTTP/1.1\r\n" + host + auth + "\r\n", R"({"error":"Content-Length is required"})"},
      {"POST /v1/agents/a1/messages HTTP/1.1\r\n" + host + auth + "Content-Length: 1048577\r\n\r\n",
       R"({"error":"Body is too large"})"},
      {"POST /hook/x HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\nx", R"({"error":"Not found"})"},
      {"get /v1/agents HTTP/1.1\r\n" + host + "\r\n", R"({"error":"Method not allowed"})"},
      {"GET /v1/agents HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       R"({"error":"Transfer-Encoding is not supported"})"},
  };
  for (const auto& [req, error] : refusals) EXPECT_EQ(error_of(exchange(req)), error) << req;

  // A second request on the same connection is never answered.
  std::string two = "GET /v1/agents HTTP/1.1\r\n" + host + auth + "\r\n";
  std::string both = exchange(two + two);
  EXPECT_EQ(both.find("HTTP/1.1", 1), std::string::npos);
  EXPECT_NE(both.find("Connection: close\r\n"), std::string::npos);
}

// Slow message bodies (a byte every five seconds): 64 from 127.0.0.1 against its share of 16, or
// 16 from each of eight other addresses against the 64 places, each connected again as soon as
// it ends: a script's calls from 127.0.0.1, one a second, are all answered and the slow
// connections end.
TEST_F(AutomationListener, SlowBodiesKeepNobodyOut) {
  state->rate_grace = std::chrono::milliseconds(500);
  set(true);
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port());
  const std::string auth = "Authorization: Bearer " + token() + "\r\n";
  const std::string opening = "POST /v1/agents/a1/messages HTTP/1.1\r\n" + host + auth + "Content-Length: 64\r\n\r\n{";
  const std::vector<std::string> others = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                           "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
  for (const auto& [from, per_address] : {std::pair{std::vector<std::string>{"127.0.0.1"}, 64}, std::pair{others, 16}}) {
    const int slow = per_address * static_cast<int>(from.size());
    pellakin::testing::SlowClients attack(port(), from, per_address, opening, std::chrono::seconds(5));
    EXPECT_TRUE(pellakin::testing::eventually([&] { return attack.opened() >= slow; })) << from.size();
    for (int i = 0; i < 3; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
      HttpClient script(port(), 2);
      script.send("GET /v1/agents HTTP/1.1\r\n" + host + auth + "\r\n");
      std::string reply = script.read_to_end();
      EXPECT_EQ(pellakin::testing::status_of(reply), 200) << from.size() << " call " << i << ": " << reply;
    }
    EXPECT_TRUE(pellakin::testing::eventually([&] { return attack.ended() >= slow; })) << attack.ended();
  }
}

}  // namespace
}  // namespace pellakin::automation
