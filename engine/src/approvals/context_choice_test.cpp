#include "engine/src/approvals/context_choice.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::approvals {
namespace {

ContextSettings sample() {
  ContextSettings s;
  s.window_assistants = 120000;
  s.window_agents = {{"b", 2}, {"a", 1}};
  s.warm_enabled = true;
  s.warm_idle_minutes = 30;
  s.warm_min_tokens = 5000;
  s.warm_pings = 2;
  s.summary_restart = "assistants";
  s.outage_retry = true;
  s.cache_lifetime_main = "1h";
  s.plan_pause = false;
  s.cold_restart_tokens.reset();
  s.compact_in_run.reset();
  return s;
}

TEST(ContextChoice, SavedForm) {
  EXPECT_EQ(json::write(context_choice_saved_form(sample())),
            R"({"windowAssistants":120000,"windowCoding":null,"windowAgents":{"a":1,"b":2},"warmEnabled":true,)"
            R"("warmIdleMinutes":30,"warmMinTokens":5000,"warmAll":false,"warmPings":2,"summaryRestart":"assistants",)"
            R"("planPause":false,"outageRetry":true,"dailyTokenCap":null,"cacheLifetimeMain":"1h",)"
            R"("cacheLifetimeTask":null,"coldRestartTokens":null,"compactInRun":null})");
}

TEST(ContextChoice, ReportForm) {
  ContextSettings s = sample();
  EXPECT_EQ(json::write_sorted(context_choice_report(s)),
            R"({"cache_lifetime":{"main":"1h","task":null},"cold_restart_tokens":null,"compact_in_run":null,)"
            R"("compact_window":{"agents":{"a":1,"b":2},"assistants":120000,"coding":null},"daily_token_cap":null,)"
            R"("outage_retry":true,"plan_pause":false,"summary_restart":"assistants",)"
            R"("warm_compact":{"enabled":true,"idle_minutes":30,"min_tokens":5000,"pings":2,"scope":"assistants"}})");
  s.warm_all = true;
  s.window_coding = 80000;
  s.daily_token_cap = 1000000;
  Json r = context_choice_report(s);
  EXPECT_EQ(r["warm_compact"]["scope"], "all");
  EXPECT_EQ(r["compact_window"]["coding"], 80000);
  EXPECT_EQ(r["daily_token_cap"], 1000000);
}

core::CorePtr open_core() {
  auto core = std::make_shared<core::Core>();
  auto db = sqlite::Database::open_memory();
  EXPECT_TRUE(db);
  core->db = std::move(*db);
  EXPECT_TRUE(core->db.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
  return core;
}

std::optional<std::string> stored(core::Core& core) {
  auto v = core.db.query_value<std::string>("SELECT value FROM settings WHERE key = 'connector.context'");
  return v ? *v : std::nullopt;
}

TEST(ContextChoice, SavesAndReplacesTheSetting) {
  auto core_ptr = open_core();
  core::Core& core = *core_ptr;
  EXPECT_EQ(save_context_choice(core, sample()), std::nullopt);
  ContextSettings changed = sample();
  changed.plan_pause = true;
  EXPECT_EQ(save_context_choice(core, changed), std::nullopt);
  EXPECT_EQ(stored(core), json::write(context_choice_saved_form(changed)));
}

TEST(ContextChoice, FailedWriteKeepsTheStoredValue) {
  auto core_ptr = open_core();
  core::Core& core = *core_ptr;
  ASSERT_EQ(save_context_choice(core, sample()), std::nullopt);
  ASSERT_TRUE(core.db.exec("PRAGMA query_only = ON"));
  ContextSettings changed = sample();
  changed.plan_pause = true;
  EXPECT_EQ(save_context_choice(core, changed), "The choice could not be saved.");
  EXPECT_EQ(stored(core), json::write(context_choice_saved_form(sample())));
}

}  // namespace
}  // namespace pellakin::approvals
