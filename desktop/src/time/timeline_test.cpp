#include "desktop/src/time/timeline.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "desktop/src/time/day_db_fixture_test.hpp"
#include "desktop/src/time/store/time_schema.hpp"
#include "desktop/src/time/timemath.hpp"

namespace pellakin::desktop::time {

DayDbFixture::DayDbFixture(std::string home_folder) : home(std::move(home_folder)) {
  auto opened = open_time_db(file(), TimeDbMode::writer);
  EXPECT_TRUE(opened) << opened.error().display();
  if (!opened) return;
  writer = std::move(*opened);
  auto made = create_time_schema(writer, 1'767'300'000'000, home);
  EXPECT_TRUE(made) << made.error().display();
  sql("INSERT INTO app_run(id, started_ms, last_beat_ms, version, toolchain) VALUES (1, 0, 0, 'test', 'cpp')");
}

void DayDbFixture::sql(const std::string& statements) {
  auto r = writer.db.exec(statements);
  EXPECT_TRUE(r) << r.error().message << "\n" << statements;
}

namespace {

// The id of a string row, made when missing.
std::optional<int64_t> string_row(TimeDb& db, const std::string& insert, const std::string& select,
                                  const std::optional<std::string>& a, const std::optional<std::string>& b = {}) {
  if (!a) return std::nullopt;
  auto run = b ? db.db.execute(insert, *a, *b) : db.db.execute(insert, *a);
  EXPECT_TRUE(run) << run.error().message;
  auto id = b ? db.db.query_value<int64_t>(select, *a, *b) : db.db.query_value<int64_t>(select, *a);
  EXPECT_TRUE(id && *id);
  return id && *id ? std::optional<int64_t>(**id) : std::nullopt;
}

}  // namespace

void DayDbFixture::event(const WindowRow& row) {
  auto app = writer.db.execute("INSERT OR IGNORE INTO app(bundle_id, name) VALUES (?1, ?2)", row.bundle_id,
                               row.app_name.empty() ? row.bundle_id : row.app_name);
  EXPECT_TRUE(app) << app.error().message;
  auto title = string_row(writer, "INSERT OR IGNORE INTO str_title(h, text) VALUES (randomblob(16), ?1)",
                          "SELECT id FROM str_title WHERE text = ?1", row.title);
  auto doc = string_row(writer, "INSERT OR IGNORE INTO str_doc(path) VALUES (?1)", "SELECT id FROM str_doc WHERE path = ?1",
                        row.doc);
  std::optional<int64_t> url;
  if (row.host) {
    url = string_row(writer, "INSERT OR IGNORE INTO str_url(host, path) VALUES (?1, ?2)",
                     "SELECT id FROM str_url WHERE host = ?1 AND path = ?2", row.host,
                     std::optional<std::string>(row.url_path.value_or("")));
  }
  // The stamped local day is deliberately not the event's: readers cut by the day's instants.
  auto r = writer.db.execute(
      "INSERT INTO window_event(run_id, start_ms, end_ms, tz_off_min, local_day, app_id, title_id, doc_id, url_id) "
      "VALUES (1, ?1, ?2, 0, 20260101, (SELECT id FROM app WHERE bundle_id = ?3), ?4, ?5, ?6)",
      row.start_ms, row.end_ms, row.bundle_id, title, doc, url);
  EXPECT_TRUE(r) << r.error().message;
}

void DayDbFixture::project(const std::string& key, const std::string& name) {
  auto r = writer.db.execute("INSERT INTO project(key, name, created_ms) VALUES (?1, ?2, 0)", key, name);
  EXPECT_TRUE(r) << r.error().message;
}

void DayDbFixture::alias(const std::string& key, const std::string& kind, const std::string& value) {
  auto r = writer.db.execute(
      "INSERT INTO project_alias(project_id, kind, value, origin, valid_from_ms) "
      "VALUES ((SELECT id FROM project WHERE key = ?1), ?2, ?3, 'user', 0)",
      key, kind, value);
  EXPECT_TRUE(r) << r.error().message;
}

void DayDbFixture::meta(const std::string& key, const std::string& value) {
  auto r = writer.db.execute("INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)", key, value);
  EXPECT_TRUE(r) << r.error().message;
}

void DayDbFixture::prompt(int64_t at_ms, int64_t span_start_ms, const std::optional<std::string>& cwd, int file_id) {
  sql("INSERT OR IGNORE INTO agent_session(id, source, folder_session, first_ms, last_ms) VALUES (1, 'claude', 's', 0, 0)");
  auto c = writer.db.execute(
      "INSERT OR IGNORE INTO ingest_cursor(id, dev, inode, path, source, session_ref, size, offset, updated_ms) "
      "VALUES (?1, 1, ?1, 'f', 'claude', 1, 0, 0, 0)",
      file_id);
  EXPECT_TRUE(c) << c.error().message;
  auto s = writer.db.execute(
      "INSERT OR IGNORE INTO agent_span(session_ref, file_id, start_ms, end_ms, tz_off_min, local_day, cwd, n_events, ev) "
      "VALUES (1, ?1, ?2, ?2, 0, 20260101, ?3, 1, zeroblob(4))",
      file_id, span_start_ms, cwd);
  EXPECT_TRUE(s) << s.error().message;
  auto p = writer.db.execute(
      "INSERT INTO agent_prompt(session_ref, file_id, at_ms, tz_off_min, local_day) VALUES (1, ?1, ?2, 0, 20260101)",
      file_id, at_ms);
  EXPECT_TRUE(p) << p.error().message;
}

TimeDb DayDbFixture::query() {
  auto opened = open_time_db(file(), TimeDbMode::query);
  EXPECT_TRUE(opened) << opened.error().display();
  return opened ? std::move(*opened) : TimeDb{};
}

namespace {

constexpr int64_t kMinute = 60'000;

std::string project_text(const std::optional<std::string>& p) { return p.value_or("(none)"); }

TEST(DayTimeline, AttributesAndClassifiesEachEventByTheRulesInOrder) {
  DayDbFixture f;
  const int64_t day0 = day_start_ms(20260302, ZoneSetting::fixed(0));
  const auto at = [&](int slot) { return day0 + slot * 10 * kMinute; };
  f.project("github:acme/web", "web");
  f.alias("github:acme/web", "domain", "acme.dev");
  f.project("dir:notes", "Notes");
  f.alias("dir:notes", "path", "~/Docs/notes-folder");
  f.project("dokku:ledger", "Ledger");
  f.project("dir:ab", "Ab");
  f.meta("app_categories", R"({"com.example.game": "public.app-category.games"})");
  const Json ranges = Json::array({
      {{"startMs", at(13)}, {"endMs", at(14)}, {"category", "meetings"}, {"project", "github:acme/web"}},
      {{"startMs", at(13)}, {"endMs", at(14)}, {"project", "dokku:ledger"}},
      {{"startMs", at(14)}, {"endMs", at(15)}, {"project", ""}},
  });
  f.meta("user_rules", json::write(Json{{"apps", {{"com.example.ruled", "other"}}},
                                        {"sites", {{"ledger.net", "browsing"}}},
                                        {"appProjects", {{"com.example.tool", "dokku:ledger"}, {"com.example.none", ""}}},
                                        {"ranges", ranges}}));
  // Prompts: two for agentx and one for beta before slot 9; one for gamma 121 s before slot 10;
  // two for agentx before slot 11, whose app is not an agent host.
  f.prompt(at(9) - 100'000, at(9) - 200'000, "/home/ada/Projects/agentx", 1);
  f.prompt(at(9) - 60'000, at(9) - 200'000, "/home/ada/Projects/agentx", 1);
  f.prompt(at(9) - 30'000, at(9) - 200'000, "/home/ada/Projects/beta", 2);
  f.prompt(at(10) - 121'000, at(10) - 200'000, "/home/ada/Projects/gamma", 3);
  f.prompt(at(11) - 60'000, at(11) - 200'000, "/home/ada/Projects/agentx", 1);
  f.prompt(at(11) - 50'000, at(11) - 200'000, "/home/ada/Projects/agentx", 1);
  // The window's ends count; between equal counts the later latest prompt wins.
  f.prompt(at(17) - 120'000, at(17) - 200'000, "/home/ada/Projects/delta", 4);
  f.prompt(at(18) + 5 * kMinute + 30'000, at(18) - 200'000, "/home/ada/Projects/eps", 5);
  f.prompt(at(19) - 50'000, at(19) - 200'000, "/home/ada/Projects/one", 6);
  f.prompt(at(19) - 40'000, at(19) - 200'000, "/home/ada/Projects/two", 7);

  const std::string chrome = "com.google.Chrome";
  const struct {
    const char* what;
    WindowRow row;
    std::string project;
    std::string activity;
  } cases[] = {
      {"app rule beats the alias", {0, 0, "com.example.tool", {}, {}, "acme.dev", "/"}, "dokku:ledger", "work"},
      {"empty app rule means none", {0, 0, "com.example.none", "ledger"}, "(none)", "other"},
      {"github page", {0, 0, chrome, {}, {}, "github.com", "/acme/web"}, "github:acme/web", "work"},
      {"domain alias of a parent", {0, 0, chrome, {}, {}, "docs.acme.dev", "/guide"}, "github:acme/web", "work"},
      {"host label names a project", {0, 0, chrome, {}, {}, "ledger.io", "/"}, "dokku:ledger", "work"},
      {"web events ignore the title", {0, 0, chrome, "ledger", {}, "example.org", "/"}, "(none)", "browsing"},
      {"document under an aliased folder", {0, 0, "com.sublimetext.4", "web", "~/Docs/notes-folder/a.md"}, "dir:notes",
       "work"},
      {"the last title token wins", {0, 0, "com.example.plain", "Web - Ledger"}, "dokku:ledger", "work"},
      {"two-letter names never match", {0, 0, "com.example.plain", "ab"}, "(none)", "other"},
      {"prompts: the most prompts win", {0, 0, "com.apple.Terminal", "zsh"}, "dir:agentx", "work"},
      {"prompts: 121 s before is outside", {0, 0, "com.apple.Terminal", "zsh"}, "(none)", "work"},
      {"prompts only count in agent hosts", {0, 0, "com.example.plain", "zsh"}, "(none)", "other"},
      {"site rule keeps its class", {0, 0, chrome, {}, {}, "ledger.net", "/"}, "dokku:ledger", "browsing"},
      {"the last covering range wins", {0, 0, "com.example.ruled", "ledger"}, "dokku:ledger", "other"},
      {"a range with no project clears it", {0, 0, "com.example.plain", "ledger"}, "(none)", "work"},
      {"user app rule keeps its class", {0, 0, "com.example.ruled", "ledger"}, "dokku:ledger", "other"},
      {"declared app category", {0, 0, "com.example.game", "nothing"}, "(none)", "entertainment"},
      {"a prompt 120 s before counts", {0, 0, "com.mitchellh.ghostty", "zsh"}, "dir:delta", "work"},
      {"a prompt 30 s after counts", {0, 0, "dev.zed.Zed", "zsh"}, "dir:eps", "work"},
      {"equal counts: the later prompt", {0, 0, "com.openai.codex", "zsh"}, "dir:two", "work"},
  };
  int slot = 0;
  for (const auto& c : cases) {
    WindowRow row = c.row;
    row.start_ms = at(slot);
    row.end_ms = at(slot) + 5 * kMinute;
    f.event(row);
    ++slot;
  }
  f.event({day0 + 3 * kMinute, day0 + 4 * kMinute, "com.apple.Spotlight", "Spotlight"});

  auto db = f.query();
  auto rules = load_time_rules(db);
  ASSERT_TRUE(rules) << rules.error().display();
  auto report = build_day_timeline(db, day0, day0 + 86'400'000, f.home, *rules);
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->events.size(), std::size(cases));  // Spotlight never counts
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(project_text(report->events[i].project), cases[i].project);
    EXPECT_EQ(activity_class_text(report->events[i].activity), cases[i].activity);
  }
  EXPECT_EQ(report->tracked_ms, int64_t(std::size(cases)) * 5 * kMinute);
  // The browser sample carries its site label; a local one has none.
  EXPECT_EQ(report->events[2].site.value_or(""), "github.com");
  EXPECT_FALSE(report->events[7].site);
}

TEST(DayTimeline, EventsAcrossTheDayBoundAreCutAndBadRowsFailTheDay) {
  DayDbFixture f;
  const int64_t day0 = day_start_ms(20260302, ZoneSetting::fixed(0));
  f.event({day0 - 10 * kMinute, day0 + 10 * kMinute, "com.apple.TextEdit", "x"});
  f.event({day0 + 86'400'000 - 5 * kMinute, day0 + 86'400'000 + 5 * kMinute, "com.apple.TextEdit", "y"});
  f.event({day0 - 20 * kMinute, day0, "com.apple.TextEdit", "z"});  // touches the day only at its start
  auto db = f.query();
  auto rules = load_time_rules(db);
  ASSERT_TRUE(rules);
  auto report = build_day_timeline(db, day0, day0 + 86'400'000, f.home, *rules);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->tracked_ms, 15 * kMinute);
  ASSERT_EQ(report->events.size(), 2u);
  EXPECT_EQ(report->events[0].start_ms, day0);

  // A statement that fails ends the day with SQLite's error; nothing partial.
  f.sql("DROP TABLE agent_prompt");
  auto broken = build_day_timeline(db, day0 - 86'400'000, day0 + 86'400'000, f.home, *rules);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().display().starts_with("SQLite: ")) << broken.error().display();
}

}  // namespace
}  // namespace pellakin::desktop::time
