#include "engine/src/run/task_changes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::run {
namespace {

TaskChanges full_record() {
  TaskChanges c;
  c.files = {{"a.txt", "added"}, {"src/b.cpp", "modified"}};
  c.truncated = true;
  ExternalRepo repo;
  repo.path = "/src/lib";
  repo.name = "lib";
  repo.commits = {{"abc1234", "Fix \"quotes\""}};
  repo.dirty = 2;
  repo.pushed = false;
  repo.prs = {{"https://github.com/o/lib/pull/4", 4, "opened"}};
  c.repos = {repo};
  c.check = RunCheck{"npm test", false, "1 failing"};
  c.blockers = {"The check `npm test` failed"};
  c.landing = RunLanding{"main", std::nullopt, "deadbee", "Add a", std::nullopt, true, std::nullopt};
  c.kind = "files";
  c.commands = {"npm test"};
  return c;
}

TEST(TaskChanges, StoredFormsInDeclaredOrderWithEmptyPartsLeftOut) {
  auto empty = read_task_changes(std::string(" {} \n"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TaskChanges{});
  EXPECT_EQ(serialize_coding_report(*empty), R"({"files":[],"truncated":false})");

  TaskChanges c = full_record();
  std::string text = serialize_coding_report(c);
  EXPECT_EQ(text,
            R"({"files":[{"path":"a.txt","status":"added"},{"path":"src/b.cpp","status":"modified"}],"truncated":true,)"
            R"("repos":[{"path":"/src/lib","name":"lib","remote":null,"branch":null,"commits":[{"sha":"abc1234",)"
            R"("subject":"Fix \"quotes\""}],"commitsTruncated":false,"dirty":2,"pushed":false,"prs":[{"url":)"
            R"("https://github.com/o/lib/pull/4","number":4,"action":"opened"}]}],"check":{"command":"npm test",)"
            R"("passed":false,"output":"1 failing"},"blockers":["The check `npm test` failed"],"landing":{)"
            R"("branch":"main","sha":"deadbee","subject":"Add a","pushed":true},"kind":"files","commands":["npm test"]})");
  EXPECT_EQ(read_task_changes(text), c);
  EXPECT_TRUE(json::write_sorted(task_changes_value(c)).starts_with(R"({"blockers":[)"));

  TaskChanges unknown_check;
  unknown_check.check = RunCheck{"make", std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_coding_report(unknown_check),
            R"({"files":[],"truncated":false,"check":{"command":"make","passed":null}})");
}

TEST(TaskChanges, LenientWhereAllowedUnreadableOtherwise) {
  auto read = [](const char* text) { return read_task_changes(std::string(text)); };
  EXPECT_EQ(read_task_changes(std::nullopt), std::nullopt);
  auto extra = read(R"({"files":[{"path":"x","status":"added","mode":"755"}],"future":{"a":1}})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(serialize_coding_report(*extra), R"({"files":[{"path":"x","status":"added"}],"truncated":false})");
  auto nulls = read(R"({"check":null,"landing":null,"kind":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, TaskChanges{});
  auto not_run = read(R"({"check":{"command":"make"}})");
  ASSERT_TRUE(not_run);
  EXPECT_EQ(not_run->check, (RunCheck{"make", std::nullopt, std::nullopt}));

  const char* unreadable[] = {
      R"({"files":null})",
      R"({"truncated":null})",
      R"({"blockers":null})",
      R"({"truncated":true,"truncated":false})",
      R"({"landing":{"branch":"main","pushed":true}})",
      R"({"repos":[{"path":"/p","name":"p","prs":[{"number":1,"action":"seen"}]}]})",
      R"({"repos":[{"path":"/p","name":"p","commits":[{"subject":"s"}]}]})",
      R"({"repos":[{"path":"/p","name":"p","dirty":1.5}]})",
      R"({"repos":[{"path":"/p","name":"p","prs":[{"url":"u","number":1e2,"action":"seen"}]}]})",
      R"({"landing":{"branch":"main","subject":"s","pushed":null}})",
      R"({"files":[]} trailing)",
      R"([[],false])",
      "not json",
  };
  for (const char* text : unreadable) EXPECT_EQ(read(text), std::nullopt) << text;
}

TEST(TaskChanges, CountsAndNumbersAreSigned) {
  auto read = read_task_changes(std::string(
      R"({"repos":[{"path":"/p","name":"p","dirty":-1,"prs":[{"url":"u","number":-2,"action":"seen"}]}]})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->repos.at(0).dirty, -1);
  EXPECT_EQ(read->repos.at(0).prs.at(0).number, -2);
  EXPECT_NE(serialize_coding_report(*read).find(R"("dirty":-1,)"), std::string::npos);
}

}  // namespace
}  // namespace pellakin::run
