// The Telegram bot end to end: `pellakin serve` with the scripted Bot API on 127.0.0.1, the real
// curl and the fake claude; the owner's commands through /rpc, chats through getUpdates.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/eventually.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/event_stream.hpp"
#include "engine/testing/https_fake.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

const std::string kToken = "123456:ABC-def_1";

class FakeBotApi {
 public:
  bool started() const { return fake_.started(); }
  std::string base() const { return "http://127.0.0.1:" + fake_.port(); }
  void scenario(const std::string& json) { std::ofstream(fake_.dir().path() / "scenario.json") << json; }
  void push(const Json& update) {
    std::ofstream(fake_.dir().path() / "updates.jsonl", std::ios::app) << json::write(update) + "\n" << std::flush;
  }
  std::vector<Json> requests(const std::string& method = "") const {
    std::vector<Json> out;
    std::ifstream in(fake_.dir().path() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      if (j && (method.empty() || (*j)["method"] == method)) out.push_back(*j);
    }
    return out;
  }
  std::vector<std::string> texts_to(int64_t chat) const {
    std::vector<std::string> out;
    for (const auto& r : requests("sendMessage")) {
      if (r["body"]["chat_id"] == chat) out.push_back(r["body"]["text"].get<std::string>());
    }
    return out;
  }
  bool wait_text(int64_t chat, const std::string& text) const {
    return eventually([&] {
      auto all = texts_to(chat);
      return std::find(all.begin(), all.end(), text) != all.end();
    });
  }

 private:
  HttpsFake fake_{std::string(PELLAKIN_FAKES_DIR) + "/fake_telegram"};
};

Json private_message(int64_t update_id, int64_t chat, const std::string& text, const std::string& type = "private") {
  return Json{{"update_id", update_id},
              {"message", {{"chat", {{"id", chat}, {"type", type}, {"first_name", "Ann"}}}, {"text", text}}}};
}

// The event's "error" member, or a marker text when it has none.
Json error_of(const EventStream::Event& e) {
  if (e.name != "agent://telegram" || !e.data.is_object() || !e.data.contains("error")) return Json("(none)");
  return e.data.at("error");
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// The command lines of the running curl processes that read their configuration on stdin.
std::vector<std::string> curl_command_lines() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find("curl") != std::string::npos && line.find("--config -") != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string setting(ClaudeServe& serve, const std::string& key) {
  auto db = serve.db();
  auto v = db.query_value<std::string>("SELECT value FROM settings WHERE key = ?1", key);
  return v && *v ? **v : std::string();
}

TEST(TelegramServe, PairsAChatAndAnswersItsMessages) {
  FakeBotApi api;
  ASSERT_TRUE(api.started());
  ClaudeServe serve(R"({"steps": [{"text": "Hello Ann"}, {"done": {"result": "Hello Ann"}}]})",
                    {{"PELLAKIN_TELEGRAM_API_BASE", api.base()}, {"PELLAKIN_KEYCHAIN", "file"}});
  ASSERT_TRUE(serve.ready()) << serve.why();
  std::string agent = serve.add_agent("Ada");
  ASSERT_FALSE(agent.empty());

  EXPECT_EQ(serve.rpc_error("set_telegram", Json{{"token", "12a:x"}}), "Invalid bot token");
  EXPECT_TRUE(api.requests().empty());
  EXPECT_EQ(serve.rpc_error("set_telegram", Json{{"enabled", true}}), "Add a bot token first");

  auto state = serve.rpc("set_telegram", Json{{"token", kToken}, {"agentId", agent}, {"enabled", true}});
  ASSERT_TRUE(state) << json::write(serve.rpc_reply("get_telegram", Json::object()));
  EXPECT_EQ(keys_of(*state),
            (std::vector<std::string>{"enabled", "hasToken", "botName", "agentId", "chats", "pairingCode", "error"}));
  EXPECT_EQ((*state)["enabled"], true);
  EXPECT_EQ((*state)["hasToken"], true);
  EXPECT_EQ((*state)["botName"], "pellabot");
  EXPECT_EQ((*state)["agentId"], agent);
  EXPECT_EQ((*state)["chats"], Json::array());
  ASSERT_TRUE((*state)["pairingCode"].is_string());
  const std::string code = (*state)["pairingCode"];
  EXPECT_EQ(code.size(), 8u);

  ASSERT_TRUE(eventually([&] { return api.requests("getUpdates").size() >= 1; }));
  auto calls = api.requests();
  EXPECT_EQ(calls[0]["method"], "getMe");
  EXPECT_EQ(calls[0]["raw"], "{}");
  EXPECT_EQ(calls[1]["method"], "getUpdates");
  EXPECT_EQ(calls[1]["raw"], R"({"allowed_updates":["message"],"offset":0,"timeout":25})");
  // The long poll's curl is running now: its arguments never hold the token.
  std::vector<std::string> curls;
  ASSERT_TRUE(eventually([&] { return !(curls = curl_command_lines()).empty(); }));
  for (const auto& line : curls) EXPECT_EQ(line.find(kToken), std::string::npos) << line;

  // A group's pairing command is never answered; a private chat pairs with the code.
  api.push(private_message(6, -100, "/pair" + code, "group"));
  api.push(private_message(7, 42, "/pair" + code));
  ASSERT_TRUE(api.wait_text(42, "Paired. Messages here now reach the agent."));
  auto after = serve.rpc("get_telegram", Json::object());
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["chats"], Json::parse(R"([{"id":42,"name":"Ann"}])"));
  EXPECT_NE((*after)["pairingCode"], code);
  EXPECT_EQ(setting(serve, "telegram_offset"), "8");
  EXPECT_TRUE(api.texts_to(-100).empty());

  api.push(private_message(8, 42, "hi"));
  ASSERT_TRUE(api.wait_text(42, "Hello Ann")) << serve.fake_log_text();
  {
    auto db = serve.db();
    auto prompt = db.query_value<std::string>("SELECT prompt FROM tasks WHERE agent_id = ?1 ORDER BY id", agent);
    ASSERT_TRUE(prompt && *prompt);
    EXPECT_EQ(**prompt, "[from Telegram Ann] hi");
  }
  api.push(private_message(9, 42, std::string(4001, 'x')));
  EXPECT_TRUE(api.wait_text(42, "That message is over 4000 characters."));

  auto removed = serve.rpc("remove_telegram_chat", Json{{"id", 42}});
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["chats"], Json::array());
  EXPECT_EQ(serve.rpc_error("remove_telegram_chat", Json{{"id", 42}}), "Unknown chat");
}

TEST(TelegramServe, ARefusedTokenIsOneErrorUntilThePollsRecover) {
  FakeBotApi api;
  ASSERT_TRUE(api.started());
  api.scenario(R"({"poll_seconds": 1, "fail": {"getUpdates": {"ok": false, "error_code": 401, "description": "Unauthorized"}}})");
  ClaudeServe serve(R"({"steps": []})", {{"PELLAKIN_TELEGRAM_API_BASE", api.base()}, {"PELLAKIN_KEYCHAIN", "file"}});
  ASSERT_TRUE(serve.ready()) << serve.why();
  std::string agent = serve.add_agent("Ada");
  EventStream events(serve.port(), serve.token());
  ASSERT_TRUE(events.wait_open());

  ASSERT_TRUE(serve.rpc("set_telegram", Json{{"token", kToken}, {"agentId", agent}, {"enabled", true}}));
  ASSERT_TRUE(events.read_until([](const EventStream::Event& e) { return error_of(e) == "Invalid bot token"; }));
  // The retry after the back-off fails the same way and publishes nothing new.
  ASSERT_TRUE(eventually([&] { return api.requests("getUpdates").size() >= 2; }));
  api.scenario(R"({"poll_seconds": 1})");
  ASSERT_TRUE(events.read_until([](const EventStream::Event& e) { return error_of(e).is_null(); }));
  int with_error = 0;
  for (const auto& e : events.events) with_error += error_of(e) == "Invalid bot token" ? 1 : 0;
  EXPECT_EQ(with_error, 1);
  EXPECT_GE(api.requests("getUpdates").size(), 3u);
  auto state = serve.rpc("get_telegram", Json::object());
  ASSERT_TRUE(state);
  EXPECT_TRUE((*state)["error"].is_null());
}

}  // namespace
}  // namespace pellakin::e2e
