// The context settings: the stored record's two JSON forms, its corrections, and the defaults
// with their environment overrides outside the runner.
#include "engine/src/chat/context_settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/src/core/runner_mode.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/testing/chat_engine.hpp"

namespace pellakin::chat {
namespace {

TEST(ContextSettings, DefaultsWhenNothingUsableIsStored) {
  const ContextSettings d;
  EXPECT_EQ(d.window_assistants, 100000);
  EXPECT_FALSE(d.window_coding);
  EXPECT_TRUE(d.window_agents.empty());
  EXPECT_TRUE(d.warm_enabled);
  EXPECT_EQ(d.warm_idle_minutes, 55);
  EXPECT_EQ(d.warm_min_tokens, 60000);
  EXPECT_FALSE(d.warm_all);
  EXPECT_EQ(d.warm_pings, 2);
  EXPECT_EQ(d.summary_restart, "off");
  EXPECT_TRUE(d.plan_pause);
  EXPECT_TRUE(d.outage_retry);
  EXPECT_FALSE(d.daily_token_cap);
  EXPECT_FALSE(d.cache_lifetime_main);
  EXPECT_EQ(d.cold_restart_tokens, 30000);
  EXPECT_EQ(d.compact_in_run, 70000);
  // A whole bad text, not one bad key, gives the defaults.
  for (std::string_view bad : {"", "   ", R"({"summaryRestart":"some","warmPings":3})", R"({"warmPings":3} x)",
                               R"({"warmPings":3,"warmPings":4})", R"({"warmPings":-1})", R"({"warmPings":3.0})",
                               R"({"warmAll":1})", R"({"windowAgents":[]})", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]",
                               "7"}) {
    EXPECT_EQ(context_settings_from_text(bad), d) << bad;
  }
}

TEST(ContextSettings, FieldsAreCorrectedOneByOne) {
  struct Case {
    const char* text;
    void (*check)(const ContextSettings&);
  };
  Case cases[] = {
      {R"({"warmIdleMinutes":90})", [](const ContextSettings& s) { EXPECT_EQ(s.warm_idle_minutes, 55); }},
      {R"({"warmPings":11})", [](const ContextSettings& s) { EXPECT_EQ(s.warm_pings, 2); }},
      {R"({"warmPings":0})", [](const ContextSettings& s) { EXPECT_EQ(s.warm_pings, 0); }},
      {R"({"coldRestartTokens":5000})", [](const ContextSettings& s) { EXPECT_FALSE(s.cold_restart_tokens); }},
      {R"({"coldRestartTokens":null})", [](const ContextSettings& s) { EXPECT_FALSE(s.cold_restart_tokens); }},
      {R"({"warmAll":true})", [](const ContextSettings& s) { EXPECT_EQ(s.cold_restart_tokens, 30000); }},
      {R"({"windowAgents":{"r1":15000,"r2":50000}})",
       [](const ContextSettings& s) { EXPECT_EQ(s.window_agents, (std::map<std::string, int64_t>{{"r2", 50000}})); }},
      {R"({"cacheLifetimeMain":" 1H ","cacheLifetimeTask":"inherit"})",
       [](const ContextSettings& s) {
         EXPECT_EQ(s.cache_lifetime_main, "1h");
         EXPECT_FALSE(s.cache_lifetime_task);
       }},
      {R"({"cacheLifetimeMain":"2h"})", [](const ContextSettings& s) { EXPECT_FALSE(s.cache_lifetime_main); }},
      {R"({"unknown":[1],"planPause":false,"summaryRestart":{"all":null}})",
       [](const ContextSettings& s) {
         EXPECT_FALSE(s.plan_pause);
         EXPECT_EQ(s.summary_restart, "all");
       }},
      {R"({"summaryRestart":null,"dailyTokenCap":9999})",
       [](const ContextSettings& s) {
         EXPECT_EQ(s.summary_restart, "off");
         EXPECT_FALSE(s.daily_token_cap);
       }},
      {R"({"dailyTokenCap":100000000000,"windowCoding":20000})",
       [](const ContextSettings& s) {
         EXPECT_EQ(s.daily_token_cap, 100000000000);
         EXPECT_EQ(s.window_coding, 20000);
       }},
      // The array form: values in field order, missing trailing ones at their defaults.
      {R"([150000,null,{},false,10,20000,true,4,"assistants"])",
       [](const ContextSettings& s) {
         EXPECT_EQ(s.window_assistants, 150000);
         EXPECT_FALSE(s.warm_enabled);
         EXPECT_EQ(s.warm_idle_minutes, 10);
         EXPECT_EQ(s.warm_min_tokens, 20000);
         EXPECT_TRUE(s.warm_all);
         EXPECT_EQ(s.warm_pings, 4);
         EXPECT_EQ(s.summary_restart, "assistants");
         EXPECT_TRUE(s.plan_pause);
         EXPECT_EQ(s.compact_in_run, 70000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    c.check(context_settings_from_text(c.text));
  }
}

struct EnvPin {
  EnvPin(const char* name, const char* value) : name_(name) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvPin() { ::unsetenv(name_); }
  const char* name_;
};

TEST(ContextSettings, EnvironmentOverridesOutsideTheRunnerOnly) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<int64_t> cold;
    std::optional<int64_t> compact;
  };
  Case cases[] = {
      {"PELLAKIN_COLD_RESTART_TOKENS", "OFF", std::nullopt, 70000},
      {"PELLAKIN_COLD_RESTART_TOKENS", "9999", 30000, 70000},
      {"PELLAKIN_COLD_RESTART_TOKENS", "10000", 10000, 70000},
      {"PELLAKIN_COLD_RESTART_TOKENS", "1000001", 30000, 70000},
      {"PELLAKIN_COLD_RESTART_TOKENS", " +20000 ", 20000, 70000},
      {"PELLAKIN_COLD_RESTART_TOKENS", "20k", 30000, 70000},
      {"PELLAKIN_COLD_RESTART_TOKENS", "-", 30000, 70000},
      {"PELLAKIN_COLD_RESTART_TOKENS", "99999999999999999999", 30000, 70000},
      {"PELLAKIN_COMPACT_IN_RUN", "OFF", 30000, std::nullopt},
      {"PELLAKIN_COMPACT_IN_RUN", "40000", 30000, 70000},
      {"PELLAKIN_COMPACT_IN_RUN", "49999", 30000, 70000},
      {"PELLAKIN_COMPACT_IN_RUN", "1000000", 30000, 1000000},
  };
  pellakin::testing::ChatEngine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EnvPin pin(c.name, c.value);
    auto s = context_settings(engine.core());
    EXPECT_EQ(s.cold_restart_tokens, c.cold);
    EXPECT_EQ(s.compact_in_run, c.compact);
  }
  {
    EnvPin main("PELLAKIN_CACHE_LIFETIME_MAIN", " 1H ");
    EnvPin task("PELLAKIN_CACHE_LIFETIME_TASK", "2h");
    auto s = context_settings(engine.core());
    EXPECT_EQ(s.cache_lifetime_main, "1h");
    EXPECT_FALSE(s.cache_lifetime_task);
  }
  // As the runner the stored record counts and the environment does not.
  EnvPin cold("PELLAKIN_COLD_RESTART_TOKENS", "OFF");
  engine.core().with_db(
      [](sqlite::Database& db) { ASSERT_TRUE(db::put_setting(db, context_setting_key, R"({"warmPings":7})")); });
  EXPECT_EQ(context_settings(engine.core()).warm_pings, 2);
  core::register_runner_data_dir(engine.core().data_dir / ".");
  auto s = context_settings(engine.core());
  EXPECT_EQ(s.warm_pings, 7);
  EXPECT_EQ(s.cold_restart_tokens, 30000);
}

}  // namespace
}  // namespace pellakin::chat
