#include "desktop/src/time/project_index.hpp"

#include <gtest/gtest.h>

#include "desktop/src/time/project_fixture_test.hpp"

namespace pellakin::desktop::time {

ProjectDbFixture::ProjectDbFixture() {
  auto opened = open_time_db(dir / "time.db", TimeDbMode::writer);
  EXPECT_TRUE(opened) << opened.error().display();
  if (opened) writer = std::move(*opened);
  sql("CREATE TABLE meta (key TEXT PRIMARY KEY, value);"
      "CREATE TABLE project (id INTEGER PRIMARY KEY, key TEXT, name TEXT, merged_into INTEGER);"
      "CREATE TABLE project_alias (value TEXT NOT NULL, project_id INTEGER NOT NULL, kind TEXT NOT NULL,"
      " retired_ms INTEGER);");
}

void ProjectDbFixture::sql(const std::string& statements) {
  auto r = writer.db.exec(statements);
  EXPECT_TRUE(r) << r.error().message << "\n" << statements;
}

TimeDb ProjectDbFixture::query() {
  auto opened = open_time_db(dir / "time.db", TimeDbMode::query);
  EXPECT_TRUE(opened) << opened.error().display();
  return opened ? std::move(*opened) : TimeDb{};
}

namespace {

TEST(ProjectIndexLoad, ReadsRowsMergesAliasesAndScanRoots) {
  ProjectDbFixture f;
  f.sql("INSERT INTO project VALUES (1, 'github:acme/widgets', 'Widgets', 3), (2, 'dir:notes', NULL, 99),"
        " (3, 'github:acme/gadgets', '', NULL), (4, NULL, NULL, NULL);"
        "INSERT INTO project_alias VALUES ('~/Code/widgets', 1, 'path', NULL), ('~/Old', 1, 'path', 5),"
        " ('~/notes', 2, 'path', NULL), ('widgets.example.com', 1, 'domain', NULL), ('old.example.com', 2, 'domain', 7),"
        " ('widgets.example.com', 3, 'domain', NULL);"
        "INSERT INTO meta VALUES ('scan_roots', ' [\"~/Code\", \"~/Work\"] ');");
  TimeDb db = f.query();
  auto loaded = load_project_index(db);
  ASSERT_TRUE(loaded) << loaded.error().display();
  const ProjectIndex& index = *loaded;
  EXPECT_EQ(index.keys, (std::vector<std::string>{"github:acme/widgets", "dir:notes", "github:acme/gadgets", ""}));
  EXPECT_EQ(index.names.at("github:acme/widgets"), "Widgets");
  EXPECT_FALSE(index.names.contains("dir:notes"));
  // A merge into a later row counts; one into a missing project does not.
  EXPECT_EQ(index.merged.size(), 1u);
  EXPECT_EQ(index.merged.at("github:acme/widgets"), "github:acme/gadgets");
  // Retired aliases are left out; a later domain row replaces an earlier one.
  using Alias = std::pair<std::string, std::string>;
  EXPECT_EQ(index.path_aliases,
            (std::vector<Alias>{{"~/Code/widgets", "github:acme/widgets"}, {"~/notes", "dir:notes"}}));
  EXPECT_EQ(index.domain_aliases.size(), 1u);
  EXPECT_EQ(index.domain_aliases.at("widgets.example.com"), "github:acme/gadgets");
  EXPECT_EQ(index.scan_roots, (std::vector<std::string>{"~/Code", "~/Work"}));

  EXPECT_EQ(project_label(index, "github:acme/widgets"), "Widgets");
  EXPECT_EQ(project_label(index, "github:acme/gadgets"), "");  // an empty name is still the name
  EXPECT_EQ(project_label(index, "dir:notes"), "notes");
  EXPECT_EQ(project_label(index, "github:other/thing"), "thing");
}

TEST(ProjectIndexLoad, UnreadableScanRootsAndRulesAreEmptyButStoreErrorsFail) {
  ProjectDbFixture f;
  f.sql("INSERT INTO meta VALUES ('scan_roots', '[\"~/Code\", 5]'), ('user_rules', '{\"apps\": {\"a\": \"work\"}}'),"
        " ('app_categories', 'not json');");
  {
    TimeDb db = f.query();
    auto rules = load_time_rules(db);
    ASSERT_TRUE(rules) << rules.error().display();
    EXPECT_TRUE(rules->index.scan_roots.empty());
    EXPECT_TRUE(rules->index.keys.empty());
    EXPECT_EQ(rules->user_rules.apps.at("a"), "work");
    EXPECT_TRUE(rules->app_categories.empty());
  }
  f.sql("UPDATE meta SET value = '{\"com.acme.App\": \"public.app-category.games\"}' WHERE key = 'app_categories';"
        "UPDATE meta SET value = 7 WHERE key = 'user_rules';");
  {
    TimeDb db = f.query();
    auto rules = load_time_rules(db);
    ASSERT_FALSE(rules);  // a meta value of the wrong type is a store error
    EXPECT_EQ(rules.error().kind, TimeStoreError::Kind::sqlite);
    auto categories = load_app_categories(db);
    ASSERT_TRUE(categories);
    EXPECT_EQ(categories->at("com.acme.App"), "public.app-category.games");
  }
  f.sql("DROP TABLE project_alias");
  TimeDb db = f.query();
  auto index = load_project_index(db);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().display(), "SQLite: no such table: project_alias");
}

TEST(ProjectIndexMerges, ChainsStopAfterEightHops) {
  ProjectIndex index;
  for (int i = 0; i < 10; ++i) index.merged["K" + std::to_string(i)] = "K" + std::to_string(i + 1);
  index.merged["A"] = "B";
  index.merged["B"] = "A";
  index.merged["X"] = "Y";
  index.merged["Y"] = "Z";
  EXPECT_EQ(canonical_project_key(index, "K0"), "K8");
  EXPECT_EQ(canonical_project_key(index, "K3"), "K10");
  EXPECT_EQ(canonical_project_key(index, "A"), "A");  // eight hops round the cycle
  EXPECT_EQ(canonical_project_key(index, "X"), "Z");
  EXPECT_EQ(canonical_project_key(index, "lonely"), "lonely");
}

TEST(ProjectIndexMerges, FallbackLabels) {
  const struct {
    std::string_view key;
    std::string expected;
  } cases[] = {
      {"pseudo:scratch", "Scratch"}, {"pseudo:ai-chat", "AI chat (unattributed)"}, {"github:acme/widgets", "widgets"},
      {"dir:notes", "notes"},        {"dokku:shop", "shop"},                       {"plain", "plain"},
      {"dir:", ""},                  {"x:a/b/", "b"},                              {"x://", "//"},
      {"cv:1:2", "1:2"},
  };
  for (const auto& c : cases) EXPECT_EQ(fallback_project_label(c.key), c.expected) << c.key;
}

}  // namespace
}  // namespace pellakin::desktop::time
