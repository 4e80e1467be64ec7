// Kept-alive claude programs end to end: `pellakin serve` with the scripted claude in its
// keep-alive mode, a coding agent with warmProcess on, two messages in one chat through /rpc.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/tests/support/engine_process.hpp"
#include "engine/tests/support/serve_process.hpp"

namespace pellakin::e2e {
namespace {

using namespace std::chrono_literals;

class WarmServe {
 public:
  explicit WarmServe(const std::string& scenario) {
    data_ = dir_ / "data";
    work_ = dir_ / "work";
    std::filesystem::create_directories(work_);
    log_ = dir_ / "fake.log";
    auto pair = run_engine({"serve", "pair", "--data-dir", data_.string()});
    std::string code = pair.out.size() > 20 ? pair.out.substr(14, 6) : "";
    std::map<std::string, std::optional<std::string>> env = {
        {"PELLAKIN_CLAUDE_BIN", std::string(PELLAKIN_FAKES_DIR) + "/fake_claude"},
        {"PK_FAKE_SCENARIO", dir_.write("scenario.json", scenario).string()},
        {"PK_FAKE_LOG", log_.string()},
        {"CORVESSA_URL", std::nullopt},
        {"CORVESSA_RUNNER_TOKEN", std::nullopt},
    };
    serve_ = std::make_unique<ServeProcess>(std::vector<std::string>{"--port", "0", "--data-dir", data_.string()}, env);
    if (!serve_->wait_for_banner()) return;
    auto answer = json::parse(post("/pair", R"({"code":")" + code + R"(","deviceName":"Warm"})", false));
    if (answer && answer->contains("token")) token_ = (*answer)["token"].get<std::string>();
  }
  ~WarmServe() { stop(); }
  void stop() {
    if (serve_) serve_->stop(SIGTERM);
    serve_.reset();
  }
  bool ready() const { return !token_.empty(); }
  std::string why() const { return serve_ ? serve_->err() : ""; }

  std::string post(const std::string& path, const std::string& body, bool auth = true) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n";
    if (auth) req += "Authorization: Bearer " + token_ + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string answer = http_request(serve_->port(), req);
    auto start = answer.find("\r\n\r\n");
    return start == std::string::npos ? answer : answer.substr(start + 4);
  }
  Json rpc(const std::string& cmd, const Json& args) {
    Json body = {{"cmd", cmd}, {"args", args}};
    auto reply = json::parse(post("/rpc", json::write(body)));
    if (!reply) return Json();
    if (reply->contains("result")) return (*reply)["result"];
    return *reply;
  }

  // The task's final status, polled under a generous guard (no time is asserted).
  std::string final_status(int64_t task) {
    for (int i = 0; i < 1800; ++i) {
      auto db = sqlite::Database::open(data_ / "pellakin.sqlite3");
      if (db) {
        auto s = db->query_value<std::string>("SELECT status FROM tasks WHERE id = ?1", task);
        if (s && *s && (**s == "done" || **s == "failed" || **s == "cancelled")) return **s;
      }
      std::this_thread::sleep_for(50ms);
    }
    return "still running";
  }
  std::vector<Json> fake_log() {
    std::vector<Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (auto j = json::parse(line)) out.push_back(std::move(*j));
    }
    return out;
  }
  const std::filesystem::path& work() const { return work_; }

 private:
  testing::TempDir dir_;
  std::filesystem::path data_, work_, log_;
  std::string token_;
  std::unique_ptr<ServeProcess> serve_;
};

bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

// Gone, or a zombie nobody has reaped yet, polled under a generous guard (no time is asserted).
bool ends(pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    if (!stat || all.empty() || (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z')) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(WarmPool, TheChatsSecondMessageGoesToTheProgramTheFirstLeftRunning) {
  WarmServe serve(R"({"session_id": "22222222-3333-4444-8555-666666666666", "keep_alive": true,
    "steps": [{"text": "first answer"}, {"done": {"output_tokens": 2}}],
    "turns": [[{"text": "second answer"}, {"done": {"output_tokens": 3}}]]})");
  ASSERT_TRUE(serve.ready()) << serve.why();
  Json agent = serve.rpc("create_agent", Json{{"name", "Warm"}, {"provider", "claude"},
                                              {"workspace", serve.work().string()}, {"access", "edit"}});
  ASSERT_TRUE(agent.contains("id")) << json::write(agent);
  const std::string id = agent["id"].get<std::string>();
  Json coding = serve.rpc("set_agent_coding",
                          Json{{"agentId", id}, {"coding", {{"enabled", true}, {"warmProcess", true}, {"sandbox", false}}}});
  ASSERT_TRUE(coding.contains("id")) << json::write(coding);

  Json first = serve.rpc("send_message", Json{{"agentId", id}, {"content", "first question"}});
  ASSERT_TRUE(first.contains("id")) << json::write(first);
  ASSERT_EQ(serve.final_status(first["id"].get<int64_t>()), "done");

  // The agent's own chat again (no thread): the same key of the pool.
  Json second = serve.rpc("send_message", Json{{"agentId", id}, {"content", "second question"}});
  ASSERT_TRUE(second.contains("id")) << json::write(second);
  ASSERT_EQ(serve.final_status(second["id"].get<int64_t>()), "done");

  std::vector<pid_t> started;
  std::vector<std::string> prompts;
  std::vector<std::string> args;
  for (const auto& rec : serve.fake_log()) {
    if (rec.contains("args")) {
      started.push_back(rec["pid"].get<pid_t>());
      args = rec["args"].get<std::vector<std::string>>();
    }
    if (rec.contains("stdin")) prompts.push_back(rec["stdin"].get<std::string>());
  }
  ASSERT_EQ(started.size(), 1u) << "the second message started a program of its own";
  EXPECT_TRUE(running(started[0]));
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_NE(prompts[1].find("second question"), std::string::npos);
  // The engine's tool server came in a configuration file of the first run (it holds that run's
  // bridge token), and the second run wrote its own: the reuse did not hang on the path.
  auto config = std::find(args.begin(), args.end(), "--mcp-config");
  ASSERT_NE(config, args.end());
  ASSERT_NE(config + 1, args.end());
  EXPECT_FALSE(config[1].starts_with("{"));

  // No program outlives the engine.
  serve.stop();
  EXPECT_TRUE(ends(started[0]));
}

}  // namespace
}  // namespace pellakin::e2e
