#include "engine/src/runner/context_set.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::runner {
namespace {

struct ContextEditCase {
  const char* key;  // "compact_window", "warm_compact" or a context key
  const char* value;
  std::optional<std::string> error;
};

std::optional<std::string> edit(chat::ContextSettings& s, std::string_view key, const Json& value) {
  if (key == "compact_window") return edit_compact_window(s, value);
  if (key == "warm_compact") return edit_warm_compact(s, value);
  return edit_context_setting(s, key, value);
}

TEST(ContextSet, RefusedValuesNameTheirRuleAndChangeNothing) {
  const std::string window_unread = "The compaction window could not be read.";
  const std::string window_range = "The compaction window must be between 20,000 and 1,000,000 tokens.";
  const std::string warm_unread = "The warm compaction settings could not be read.";
  const std::string cap = "The daily token cap must be between 10,000 and 100,000,000,000 tokens, or null for none.";
  const std::string cache = "cache_lifetime takes main and task, each 5m, 1h or null.";
  const ContextEditCase cases[] = {
      {"compact_window", R"({"assistants":19999})", window_range},
      {"compact_window", R"({"assistants":1000001})", window_range},
      {"compact_window", R"({"assistants":50000.5})", window_unread},
      {"compact_window", R"({"assistants":"50000"})", window_unread},
      {"compact_window", R"([50000])", window_unread},
      {"compact_window", R"({"agents":{"bad id":50000}})", window_unread},
      {"compact_window", R"({"coding":50000,"agents":{"a1":5}})", window_range},
      {"warm_compact", R"({"idle_minutes":56})", "The idle time must be between 5 and 55 minutes."},
      {"warm_compact", R"({"idle_minutes":10.5})", warm_unread},
      {"warm_compact", R"({"min_tokens":9999})", "The size must be between 10,000 and 1,000,000 tokens."},
      {"warm_compact", R"({"pings":11})", "The number of keep-alive pings must be between 0 and 10."},
      {"warm_compact", R"({"enabled":"yes"})", warm_unread},
      {"warm_compact", R"({"scope":"some"})", warm_unread},
      {"summary_restart", R"("never")", "summary_restart must be off, assistants or all."},
      {"plan_pause", "1", "The value must be true or false."},
      {"daily_token_cap", "100000000001", cap},
      {"daily_token_cap", "9999", cap},
      {"cache_lifetime", R"({"main":"2h"})", cache},
      {"cache_lifetime", R"({"main":"5m","other":null})", cache},
      {"cold_restart_tokens", "1000001", "cold_restart_tokens must be between 10,000 and 1,000,000 tokens, or null for never."},
      {"compact_in_run", "49999", "compact_in_run must be between 50,000 and 1,000,000 tokens, or null for never."},
  };
  for (const auto& c : cases) {
    chat::ContextSettings s;
    EXPECT_EQ(edit(s, c.key, *json::parse(c.value)), c.error) << c.key << " " << c.value;
    EXPECT_EQ(s, chat::ContextSettings{}) << c.key << " " << c.value;
  }
}

TEST(ContextSet, AcceptedValuesAreStoredInTheirForm) {
  chat::ContextSettings s;
  s.window_assistants = 300000;
  s.window_agents["gone"] = 40000;
  ASSERT_EQ(edit_compact_window(s, *json::parse(R"({"assistants":null,"coding":20000,"agents":{"gone":null,"a-1":1000000},"x":1})")),
            std::nullopt);
  EXPECT_EQ(s.window_assistants, 100000);
  EXPECT_EQ(s.window_coding, 20000);
  EXPECT_EQ(s.window_agents, (std::map<std::string, int64_t>{{"a-1", 1000000}}));

  ASSERT_EQ(edit_warm_compact(s, *json::parse(R"({"enabled":false,"idle_minutes":5,"min_tokens":10000,"pings":0,"scope":"all"})")),
            std::nullopt);
  EXPECT_FALSE(s.warm_enabled);
  EXPECT_EQ(s.warm_idle_minutes, 5);
  EXPECT_EQ(s.warm_min_tokens, 10000);
  EXPECT_EQ(s.warm_pings, 0);
  EXPECT_TRUE(s.warm_all);

  s.cache_lifetime_task = "5m";
  ASSERT_EQ(edit_context_setting(s, "cache_lifetime", *json::parse(R"({"main":" 1H "})")), std::nullopt);
  EXPECT_EQ(s.cache_lifetime_main, "1h");
  EXPECT_EQ(s.cache_lifetime_task, "5m");  // an absent key keeps its value
  ASSERT_EQ(edit_context_setting(s, "daily_token_cap", *json::parse("100000000000")), std::nullopt);
  EXPECT_EQ(s.daily_token_cap, 100000000000);
  ASSERT_EQ(edit_context_setting(s, "compact_in_run", Json(nullptr)), std::nullopt);
  EXPECT_EQ(s.compact_in_run, std::nullopt);
  ASSERT_EQ(edit_context_setting(s, "summary_restart", Json("all")), std::nullopt);
  EXPECT_EQ(s.summary_restart, "all");
}

TEST(ContextSet, AtMostTwoHundredAgentWindows) {
  chat::ContextSettings s;
  Json agents = Json::object();
  for (int i = 0; i < 200; ++i) agents["agent" + std::to_string(i)] = 30000;
  ASSERT_EQ(edit_compact_window(s, Json{{"agents", agents}}), std::nullopt);
  EXPECT_EQ(edit_compact_window(s, Json{{"agents", {{"one_more", 30000}}}}), "The compaction window could not be read.");
  EXPECT_EQ(s.window_agents.size(), 200u);
}

}  // namespace
}  // namespace pellakin::runner
