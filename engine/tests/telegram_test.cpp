// The Telegram bot end to end: `pellakin serve` with the scripted Bot API on 127.0.0.1, the real
// curl and the fake claude; the owner's commands through /rpc, chats through getUpdates.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/event_stream.hpp"
#include "engine/testing/telegram_bot_fake.hpp"
#include "engine/src/vault/file_keychain.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::e2e::telegram_serve {
namespace {

using namespace pellakin::testing;

Json private_message(int64_t update_id, int64_t chat, const std::string& text, const std::string& type = "private") {
  return Json{{"update_id", update_id},
              {"message", {{"chat", {{"id", chat}, {"type", type}, {"first_name", "Ann"}}}, {"text", text}}}};
}

// The event's "error" member, or a marker text when it has none.
Json error_of(const EventStream::Event& e) {
  if (e.name != "agent://telegram" || !e.data.is_object() || !e.data.contains("error")) return Json("(none)");
  return e.data.at("error");
}

// Polls until `done` holds; the guard (longer than the bot's back-off steps) only keeps a fault
// from hanging the test.
bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 1200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The command lines of the running curl processes that read their configuration on stdin.
std::vector<std::string> curl_command_lines() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // A process that ends during the read gives nothing, not a stream error.
    std::string line = fs::read_file(entry.path() / "cmdline").value_or("");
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

TEST(TelegramServe, PairsAChatAnswersItsMessagesAndTakesAgentPosts) {
  FakeBotApi api;
  ASSERT_TRUE(api.started());
  Json answer = Json::parse(R"({"steps": [{"text": "Hello Ann"}, {"done": {"result": "Hello Ann"}}]})");
  Json posts = Json::array({Json{{"op", "telegram_post"}, {"content", "build done"}},
                            Json{{"op", "telegram_post"}, {"content", "the log"}, {"path", "leak.txt"}}});
  Json other = Json::array({Json{{"op", "telegram_post"}, {"content", "hi"}}, Json{{"op", "telegram_enabled"}}});
  Json done = Json::parse(R"({"done": {"result": "ok"}})");
  Json scenario = {{"runs", Json::array({answer,
                                         Json{{"steps", Json::array({Json{{"ipc_lines", {{"lines", posts}}}}, done})}},
                                         Json{{"steps", Json::array({Json{{"ipc_lines", {{"lines", other}}}}, done})}}})}};
  ClaudeServe serve(json::write(scenario), {{"PELLAKIN_TELEGRAM_API_BASE", api.base()}, {"PELLAKIN_KEYCHAIN", "file"}});
  ASSERT_TRUE(serve.ready()) << serve.why();
  std::string ada = serve.add_agent("Ada"), bo = serve.add_agent("Bo");
  ASSERT_FALSE(ada.empty());
  ASSERT_FALSE(bo.empty());
  seed_bot(serve, ada);

  // Serving starts the bot: it polls from offset 0.
  ASSERT_TRUE(eventually([&] { return !api.requests("getUpdates").empty(); })) << serve.why();
  auto first = api.requests("getUpdates")[0];
  EXPECT_EQ(first["token"], kBotToken);
  EXPECT_EQ(first["raw"], R"({"allowed_updates":["message"],"offset":0,"timeout":25})");
  // The long poll's curl is running now: its arguments never hold the token.
  std::vector<std::string> curls;
  ASSERT_TRUE(eventually([&] { return !(curls = curl_command_lines()).empty(); }));
  for (const auto& line : curls) EXPECT_EQ(line.find(kBotToken), std::string::npos) << line;

  // A group's pairing command is never answered; a private chat pairs with the code.
  api.push(private_message(6, -100, "/pairPAIRCODE", "group"));
  api.push(private_message(7, 42, "/pair PAIRCODE"));
  ASSERT_TRUE(api.wait_text(42, "Paired. Messages here now reach the agent."));
  EXPECT_EQ(setting(serve, "telegram_chats"), R"([{"id":42,"name":"Ann"}])");
  EXPECT_EQ(setting(serve, "telegram_offset"), "8");
  EXPECT_NE(setting(serve, "telegram_pairing"), "PAIRCODE");
  EXPECT_TRUE(api.texts_to(-100).empty());

  api.push(private_message(8, 42, "hi"));
  ASSERT_TRUE(api.wait_text(42, "Hello Ann")) << serve.fake_log_text();
  {
    auto db = serve.db();
    auto prompt = db.query_value<std::string>("SELECT prompt FROM tasks WHERE agent_id = ?1 ORDER BY id", ada);
    ASSERT_TRUE(prompt && *prompt);
    EXPECT_EQ(**prompt, "[from Telegram Ann] hi");
  }
  api.push(private_message(9, 42, std::string(4001, 'x')));
  EXPECT_TRUE(api.wait_text(42, "That message is over 4000 characters."));

  // Ada's run posts; a file holding the bot's token (a registered secret) is refused.
  std::ofstream(serve.folder("ws-Ada") / "leak.txt") << "token " << kBotToken << "\n";
  int64_t task = serve.send(ada, "post the news");
  ASSERT_EQ(serve.wait_task_end(task), "done") << serve.fake_log_text();
  EXPECT_TRUE(api.wait_text(42, "build done"));
  std::vector<Json> replies;
  for (const auto& rec : serve.fake_log())
    if (rec.contains("ipc_replies")) replies = rec["ipc_replies"].get<std::vector<Json>>();
  ASSERT_EQ(replies.size(), 2u) << serve.fake_log_text();
  EXPECT_EQ(replies[0], R"({"result":"Message posted to 1 Telegram chat"})");
  EXPECT_EQ(replies[1], R"({"error":"the file holds a secret, so it was not sent"})");
  EXPECT_TRUE(api.requests("sendDocument").empty());

  // Bo is not the bot's agent.
  task = serve.send(bo, "try it");
  ASSERT_EQ(serve.wait_task_end(task), "done") << serve.fake_log_text();
  for (const auto& rec : serve.fake_log())
    if (rec.contains("ipc_replies")) replies = rec["ipc_replies"].get<std::vector<Json>>();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], R"({"error":"Telegram is not set up for this agent"})");
  EXPECT_EQ(replies[1], R"({"result":false})");
}

TEST(TelegramServe, ARefusedTokenIsOneErrorUntilThePollsRecover) {
  FakeBotApi api;
  ASSERT_TRUE(api.started());
  api.scenario(R"({"poll_seconds": 1, "fail": {"getUpdates": {"ok": false, "error_code": 401, "description": "Unauthorized"}}})");
  ClaudeServe serve(R"({"steps": []})", {{"PELLAKIN_TELEGRAM_API_BASE", api.base()}, {"PELLAKIN_KEYCHAIN", "file"}});
  ASSERT_TRUE(serve.ready()) << serve.why();
  std::string agent = serve.add_agent("Ada");
  seed_bot(serve, agent, ", ('trace', 'true')");
  EventStream events(serve.port(), serve.token());
  ASSERT_TRUE(events.wait_open());

  // At least two refused polls, the second after the back-off: one error line in the trace.
  ASSERT_TRUE(wait_for([&] { return api.requests("getUpdates").size() >= 3; }));
  api.scenario(R"({"poll_seconds": 1})");
  ASSERT_TRUE(events.read_until([](const EventStream::Event& e) { return error_of(e).is_null(); }));
  int with_error = 0;
  for (const auto& e : events.events) with_error += error_of(e) == "Invalid bot token" ? 1 : 0;
  // Published once, at the first refusal (which may come before this stream opened).
  EXPECT_LE(with_error, 1);
  std::size_t lines = 0;
  std::ifstream trace(serve.data() / "trace.log");
  for (std::string line; std::getline(trace, line);) {
    auto j = json::parse(line);
    if (j && j->value("kind", "") == "telegram.error") {
      ++lines;
      EXPECT_NE(line.find("Invalid bot token"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace pellakin::e2e::telegram_serve
