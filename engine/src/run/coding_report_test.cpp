#include "engine/src/run/coding_report.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "engine/src/rt/redact.hpp"

namespace pellakin::run {
namespace {

ExternalRepo repo_with(std::string name, int commits, std::optional<bool> pushed, std::vector<std::string> pr_urls = {}) {
  ExternalRepo repo;
  repo.name = name;
  repo.path = "/w/" + name;
  repo.pushed = pushed;
  for (int i = 0; i < commits; ++i) repo.commits.push_back({fmt::format("{}{:06}", name[0], i), fmt::format("c{}", i)});
  for (std::size_t i = 0; i < pr_urls.size(); ++i) repo.prs.push_back({pr_urls[i], static_cast<int64_t>(i + 1), "opened"});
  return repo;
}

TEST(CodingReport, WhatTheServiceIsToldOfAFinishedRun) {
  struct Case {
    const char* name;
    std::function<void(TaskChanges&)> make;
    std::optional<std::string> answer;
    std::function<void(const std::optional<Json>&)> check;
  };
  const Case cases[] = {
      {"an empty git run", [](TaskChanges&) {}, "done", [](const auto& r) { EXPECT_FALSE(r); }},
      {"an empty files run", [](TaskChanges& c) { c.kind = "files"; }, "  ",
       [](const auto& r) { EXPECT_EQ(json::write_sorted(*r), R"({"kind":"files"})"); }},
      {"51 files",
       [](TaskChanges& c) {
         for (int i = 0; i < 51; ++i) c.files.push_back({fmt::format("f{}", i), "modified"});
       },
       {},
       [](const auto& r) {
         EXPECT_EQ((*r)["files"].size(), 50u);
         EXPECT_EQ((*r)["files_truncated"], true);
       }},
      {"50 files",
       [](TaskChanges& c) {
         for (int i = 0; i < 50; ++i) c.files.push_back({fmt::format("f{}", i), "added"});
       },
       {}, [](const auto& r) { EXPECT_EQ((*r)["files_truncated"], false); }},
      {"3 repositories x 10 commits, one pull request twice, a sixth dropped",
       [](TaskChanges& c) {
         c.repos.push_back(repo_with("a", 10, true, {"u1", "u2"}));
         c.repos.push_back(repo_with("b", 10, true, {"u2", "u3", "u4"}));
         c.repos.push_back(repo_with("c", 10, true, {"u5", "u6"}));
         c.repos[1].remote = "o/b";
         c.repos[1].branch = "dev";
       },
       {},
       [](const auto& r) {
         ASSERT_EQ((*r)["commits"].size(), 20u);
         EXPECT_EQ((*r)["commits_truncated"], true);
         EXPECT_EQ((*r)["commits"][10], (Json{{"sha", "b000000"}, {"subject", "c0"}, {"repo", "o/b"}, {"branch", "dev"}}));
         EXPECT_EQ((*r)["commits"][0].contains("branch"), false);
         std::vector<std::string> urls;
         for (const auto& pr : (*r)["pull_requests"]) urls.push_back(pr["url"]);
         EXPECT_EQ(urls, (std::vector<std::string>{"u1", "u2", "u3", "u4", "u5"}));
         EXPECT_EQ((*r)["pushed"], true);
       }},
      {"push state absent in one repository",
       [](TaskChanges& c) {
         c.repos.push_back(repo_with("a", 1, std::nullopt));
         c.repos.push_back(repo_with("b", 1, true));
       },
       {}, [](const auto& r) { EXPECT_FALSE(r->contains("pushed")); }},
      {"one repository not pushed",
       [](TaskChanges& c) {
         c.repos.push_back(repo_with("a", 1, std::nullopt));
         c.repos.push_back(repo_with("b", 1, false));
       },
       {}, [](const auto& r) { EXPECT_EQ((*r)["pushed"], false); }},
      {"an unpushed repository without commits does not count",
       [](TaskChanges& c) {
         c.repos.push_back(repo_with("a", 0, false));
         c.repos.push_back(repo_with("b", 1, true));
       },
       {}, [](const auto& r) { EXPECT_EQ((*r)["pushed"], true); }},
      {"landing sha rules and the note of a pushed landing",
       [](TaskChanges& c) { c.landing = RunLanding{"  main ", "  ", "abcde", "subject", {}, true, "kept back"}; },
       {},
       [](const auto& r) {
         EXPECT_EQ((*r)["landing"], (Json{{"branch", "main"}, {"subject", "subject"}, {"pushed", true}}));
       }},
      {"landing with a 40-character sha and a note",
       [](TaskChanges& c) { c.landing = RunLanding{"b", "w", std::string(40, 'A'), "s", "o/n", false, " held "}; },
       {},
       [](const auto& r) {
         const auto& l = (*r)["landing"];
         EXPECT_EQ(l["sha"], std::string(40, 'A'));
         EXPECT_EQ(l["note"], "held");
         EXPECT_EQ(l["work_branch"], "w");
       }},
      {"landing sha with a letter that is no digit",
       [](TaskChanges& c) { c.landing = RunLanding{"b", {}, "abcdefg", "s", {}, false, {}}; }, {},
       [](const auto& r) { EXPECT_FALSE((*r)["landing"].contains("sha")); }},
      {"a long summary, commands, check and blockers",
       [](TaskChanges& c) {
         c.kind = "files";
         for (int i = 0; i < 25; ++i) c.commands.push_back(fmt::format("cmd{}", i));
         for (int i = 0; i < 12; ++i) c.blockers.push_back(fmt::format("b{}", i));
         c.check = RunCheck{"make test", std::nullopt, std::nullopt};
       },
       std::string(1'001, 's'),
       [](const auto& r) {
         EXPECT_EQ((*r)["summary"], std::string(1'000, 's') + "\u2026");
         EXPECT_EQ((*r)["commands"].size(), 20u);
         EXPECT_EQ((*r)["blockers"].size(), 10u);
         EXPECT_EQ((*r)["check"], (Json{{"command", "make test"}, {"passed", nullptr}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskChanges changes;
    c.make(changes);
    c.check(coding_report(changes, c.answer));
  }
}

TEST(CodingReport, AFinishedTasksReportIsRedactedAndAnUnfinishedOneHasNone) {
  rt::register_secrets(std::string("sekrit-value-123"));
  TaskChanges changes;
  changes.kind = "files";
  changes.commands = {"deploy --token sekrit-value-123"};
  pipeline::TaskOutcome outcome;
  outcome.status = "cancelled";
  outcome.answer = "the summary";
  outcome.changes_json = serialize_coding_report(changes);
  auto report = outcome_coding_report(outcome);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->contains("summary"), false);  // only a done task's answer is its summary
  EXPECT_EQ((*report)["commands"][0].get<std::string>().find("sekrit"), std::string::npos);
  outcome.status = "running";
  EXPECT_FALSE(outcome_coding_report(outcome));
  outcome.status = "done";
  outcome.changes_json = "{not json";
  EXPECT_FALSE(outcome_coding_report(outcome));
}

}  // namespace
}  // namespace pellakin::run
