#pragma once
// Tests only: the scripted Telegram Bot API (engine/tests/fakes/fake_telegram) on 127.0.0.1, and
// a served engine's bot set up as set_telegram leaves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/vault/file_keychain.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/https_fake.hpp"

namespace pellakin::testing {

inline const std::string kBotToken = "123456:ABC-def_1";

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

// The bot set up the way set_telegram leaves it (the owner's command is not on the remote
// list, so the served engine gets it in its data folder): the token in the file keychain and its
// vault row, the agent chosen, a pairing code, the bot on; then the engine starts again.
inline void seed_bot(ClaudeServe& serve, const std::string& agent, const std::string& extra_settings_sql = "") {
  serve.stop(SIGTERM);
  std::ifstream key_file(serve.data() / "keychain.key");
  std::string key((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
  key = std::string(text::trim(key));
  std::ofstream(serve.data() / "keychain.bin", std::ios::binary)
      << vault::encode_keychain_file({{"TELEGRAM_BOT_TOKEN", kBotToken}}, key, vault::new_keychain_iv());
  auto db = serve.db();
  for (const std::string& sql :
       {std::string("INSERT INTO vault_entries (name, note, source, created_at) VALUES ('TELEGRAM_BOT_TOKEN', "
                    "'Telegram bot', 'manual', 1)"),
        "INSERT OR REPLACE INTO settings (key, value) VALUES ('telegram_agent', '" + agent + "'), "
        "('telegram_enabled', 'true'), ('telegram_pairing', 'PAIRCODE'), ('telegram_offset', '0'), "
        "('telegram_bot_name', 'pellabot')" + extra_settings_sql}) {
    ASSERT_TRUE(db.execute(sql)) << sql;
  }
  ASSERT_TRUE(serve.restart()) << serve.why();
}

}  // namespace pellakin::testing
