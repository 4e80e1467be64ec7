// What the service's agents share with the service, through `pellakin runner` against the
// scripted service: memories both ways, skills brought down, approvals shown as cards and
// answered there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/testing/service_fake.hpp"
#include "engine/tests/support/runner_folder.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
using namespace std::chrono_literals;

const std::string kSharedToken = "tok-shared-3e9a";

// Key order aside.
std::string sorted_json(const Json& value) { return json::write_sorted(value); }
std::string sorted_text(std::string_view text) { return json::write_sorted(*json::parse(text)); }

class SharedWithService : public ServicedRunner {
 protected:
  // Every sync answer carries `switches`; the first also provisions a1. `more` adds paths.
  void script(std::string_view switches, std::string_view more) const {
    const std::string agent = fmt::format(
        R"({{"id":"a1","revision":1,"name":"Ada","token":"tkn-a1-27182818","mcp":{{"url":"{}/mcp"}}}})", fake_.url());
    fake_.scenario(fmt::format(R"({{"runtime/sync":[{},{}]{}}})",
                               service_ok(fmt::format(R"({{"poll_after_ms":1000,"agents":[{}],{}}})", agent, switches)),
                               service_ok(fmt::format(R"({{"poll_after_ms":1000,{}}})", switches)), more));
  }
  // Later cycles only, counts afresh.
  void rescript(std::string_view switches, std::string_view more) const {
    fake_.scenario(fmt::format(R"({{"runtime/sync":[{}]{}}})",
                               service_ok(fmt::format(R"({{"poll_after_ms":1000,{}}})", switches)), more));
  }
  std::unique_ptr<RunnerApp> start() {
    return start_runner(runner_env(), runner_config_line(fake_.url(), kSharedToken));
  }
  // Waits for `n` more sync requests than there are now.
  bool more_syncs(std::size_t n) const {
    auto target = bodies_of("runtime/sync").size() + n;
    return eventually([&] { return bodies_of("runtime/sync").size() >= target; });
  }
  std::string sql(std::string_view query) const {
    if (!std::filesystem::exists(data_ / "pellakin.sqlite3")) return "<none>";
    return scalar_at(data_ / "pellakin.sqlite3", query);
  }
  std::string local_agent() const { return sql("SELECT local_id FROM connector_agents WHERE remote_id = 'a1'"); }
  bool provisioned() const {
    auto id = local_agent();
    return id != "<none>" && !id.empty();
  }
  void exec(std::string_view statement) const {
    auto db = open_live_db(data_ / "pellakin.sqlite3");
    auto done = db.exec(statement);
    ASSERT_TRUE(done) << done.error().message;
  }
};

TEST_F(SharedWithService, MemoriesComeDownStayQuietWhileNothingChangesAndLocalEditsGoUp) {
  const std::string first = service_ok(R"({"memory_seq":5,"agents":[{"id":"a1","cursor":7,"more":false,"items":[
      {"id":"m1","text":" hi ","inclusion":"essential","origin":"manual","updated_at_ms":1000,"deleted":false}]}]})");
  const std::string later = service_ok(R"({"memory_seq":5,"agents":[{"id":"a1","cursor":8,"more":false,"items":[]}]})");
  script(R"("memory_sync":true,"memory_seq":5)", fmt::format(R"(,"runtime/memory":[{},{}])", first, later));
  auto app = start();

  ASSERT_TRUE(eventually([&] { return sql("SELECT COUNT(*) FROM memories") == "1"; })) << app->err();
  auto calls = bodies_of("runtime/memory");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(sorted_json(calls[0]), sorted_text(R"({"agents":[{"changes":[],"cursor":0,"id":"a1"}]})"));
  EXPECT_EQ(sql("SELECT text || ' ' || updated_at || ' ' || synced_at || ' ' || remote_id || ' ' || agent_id FROM memories"),
            "hi 1000 1000 m1 " + local_agent());
  EXPECT_EQ(sql("SELECT memory_cursor FROM connector_agents"), "7");

  // Same sequence, same agents, nothing local: no memory call.
  ASSERT_TRUE(more_syncs(3)) << app->err();
  EXPECT_EQ(bodies_of("runtime/memory").size(), 1u);

  // A local edit goes up with its new time although the sequence stands.
  exec("UPDATE memories SET text = 'hello', updated_at = 2000");
  ASSERT_TRUE(eventually([&] { return bodies_of("runtime/memory").size() >= 2; })) << app->err();
  EXPECT_EQ(sorted_json(bodies_of("runtime/memory")[1]), sorted_text(R"({"agents":[{"cursor":7,"id":"a1","changes":[
      {"id":"m1","text":"hello","inclusion":"essential","origin":"manual","updated_at_ms":2000,"deleted":false}]}]})"));
  ASSERT_TRUE(eventually([&] { return sql("SELECT synced_at FROM memories") == "2000"; })) << app->err();
  EXPECT_EQ(sql("SELECT memory_cursor FROM connector_agents"), "8");
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
}

TEST_F(SharedWithService, ServiceSkillsAreInstalledChosenAndRemoved) {
  const std::string given = service_ok(R"({"agents":[{"id":"a1","cursor":3,"items":[
      {"id":"k1","name":"code-review","description":"Review  code\n well","text":" Do it. "}]}]})");
  const std::string renamed = service_ok(R"({"agents":[{"id":"a1","cursor":4,"items":[
      {"id":"k1","name":"Code_Review","text":"Do it."}]}]})");
  // The service answers the same until the test has looked: the skill stays installed meanwhile
  // (a busy machine's look could otherwise come after the next cycle's deletion).
  script(R"("skill_sync":true,"skill_seq":1)", fmt::format(R"(,"runtime/skills":[{}])", given));
  auto app = start();

  const auto skill = data_ / "skills" / "cv-code-review" / "SKILL.md";
  ASSERT_TRUE(eventually([&] { return sql("SELECT COUNT(*) FROM connector_skills") == "1"; })) << app->err();
  ASSERT_TRUE(eventually([&] { return bodies_of("runtime/skills").size() >= 2; })) << app->err();
  EXPECT_EQ(sorted_json(bodies_of("runtime/skills")[0]), sorted_text(R"({"agents":[{"cursor":0,"id":"a1"}]})"));
  std::stringstream text;
  text << std::ifstream(skill).rdbuf();
  EXPECT_EQ(text.str(), "---\nname: cv-code-review\ndescription: \"Review code well\"\n---\n\nDo it.\n");
  EXPECT_EQ(sql("SELECT remote_id || ' ' || name FROM connector_skills"), "k1 cv-code-review");
  EXPECT_EQ(sql("SELECT skills FROM agents WHERE id = (SELECT local_id FROM connector_agents)"), R"(["cv-code-review"])");

  // The moved cursor's next call gets the renamed skill; its invalid name counts as a deletion.
  rescript(R"("skill_sync":true,"skill_seq":2)", fmt::format(R"(,"runtime/skills":[{}])", renamed));
  ASSERT_TRUE(eventually([&] {
    return sql("SELECT skills FROM agents WHERE id = (SELECT local_id FROM connector_agents)") == "[]";
  })) << app->err();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM connector_skills"), "0");
  EXPECT_EQ(sorted_json(bodies_of("runtime/skills")[1]), sorted_text(R"({"agents":[{"cursor":3,"id":"a1"}]})"));
  EXPECT_FALSE(std::filesystem::exists(skill));
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
}

TEST_F(SharedWithService, ApprovalsAreCardsAnsweredOnlyForTheTextShown) {
  script(R"("approvals_sync":true)", "");
  auto app = start();
  ASSERT_TRUE(eventually([&] { return provisioned(); })) << app->err();
  const int64_t created = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
  exec(fmt::format("INSERT INTO approvals (agent_id, kind, title, detail, created_at) VALUES ('{}', 'command', "
                   "' Run\x01 ls ', 'ls -la\x02\n', {})",
                   local_agent(), created));
  const std::string id = sql("SELECT id FROM approvals");
  const std::string digest = crypto::sha256_hex(std::string("command\0Run ls\0ls -la\n", 22));
  const std::string refused = fmt::format(
      R"({{"decisions":[{{"id":{0},"created_at_ms":{1},"decision":"allow","digest":"{3}"}},
      {{"id":{0},"created_at_ms":{2},"decision":"allow","digest":"{4}"}},
      {{"id":{0},"created_at_ms":{1},"decision":"allow_session","digest":"{4}"}}]}})",
      id, created, created + 1, std::string(64, '0'), digest);
  const std::string taken = fmt::format(R"({{"decisions":[{{"id":{},"created_at_ms":{},"decision":"allow","digest":"{}"}}]}})",
                                        id, created, digest);
  const std::size_t before = bodies_of("runtime/approvals").size();
  rescript(R"("approvals_sync":true)", fmt::format(R"(,"runtime/approvals":[{},{},{}])", service_ok(refused),
                                                   service_ok(taken), service_ok("{}")));

  ASSERT_TRUE(eventually([&] { return sql("SELECT status FROM approvals") == "allowed"; })) << app->err();
  auto posts = bodies_of("runtime/approvals");
  // A cycle that read the table before the insert may still post after `before` was counted.
  std::size_t first = before;
  while (first < posts.size() && posts[first]["cards"].empty()) ++first;
  ASSERT_GE(posts.size(), first + 2);
  const Json card = posts[first]["cards"][0];
  EXPECT_EQ(sorted_json(card), sorted_text(fmt::format(R"({{"id":{},"created_at_ms":{},"agent_id":"a1","kind":"command",
      "title":"Run ls","detail":"ls -la\n","expires_at_ms":{},"status":"pending"}})", id, created, created + 3'600'000)));
  // The post after the refused decisions still shows it pending.
  EXPECT_EQ(posts.back()["cards"][0]["status"], "pending");

  // Once answered: one more post shows it resolved, then none.
  ASSERT_TRUE(eventually([&] { return bodies_of("runtime/approvals").size() == posts.size() + 1; })) << app->err();
  EXPECT_EQ(bodies_of("runtime/approvals").back()["cards"][0]["status"], "allowed");
  ASSERT_TRUE(more_syncs(3)) << app->err();
  EXPECT_EQ(bodies_of("runtime/approvals").size(), posts.size() + 1);
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
}

}  // namespace
}  // namespace pellakin::e2e
