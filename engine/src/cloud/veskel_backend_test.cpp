#include "engine/src/cloud/veskel_backend.hpp"
#include "engine/src/cloud/cloud_jobs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::cloud {
namespace {

using testing::TempDir;

TEST(VeskelTexts, FailuresReadAsTheOwnerShouldSeeThem) {
  struct Case {
    std::optional<int32_t> exit;
    std::optional<std::string> code;
    std::string sub;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "not_signed_in", "ls", "killed"},  // a signal: the message as it is
      {3, std::nullopt, "ls", "veskel is not signed in: run veskel login"},
      {1, "unauthenticated", "ls", "veskel is not signed in: run veskel login"},
      {4, "not_found", "rm", "veskel rm: not found: killed"},
      {5, "not_found", "rm", "veskel rm: not found: killed"},
      {5, std::nullopt, "create", "veskel plan limit reached: killed"},
      {75, std::nullopt, "create", "veskel has no capacity right now (try again later): killed"},
      {1, std::nullopt, "exec", "veskel exec failed: killed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_error_text(ToolFailure{"killed", c.code, c.exit}, c.sub), c.want) << c.want;
  }
  // The message: the error object's, else the tail of stderr, else of stdout.
  EXPECT_EQ(tool_failure_from_output({R"({"error":{"code":"x","message":"gone"}})", "noise", 4}).message, "gone");
  EXPECT_EQ(tool_failure_from_output({R"({"error":{"code":"x"}})", "", 4}).message, R"({"error":{"code":"x"}})");
  EXPECT_EQ(tool_failure_from_output({"out", " err \n", 1}).message, "err");
  const std::string long_err(600, 'a');
  EXPECT_EQ(text_tail(long_err + std::string(400, 'b')), std::string(400, 'b'));
  EXPECT_EQ(text_tail(std::string(400, 'c')), std::string(400, 'c'));
}

TEST(VeskelTexts, ValuesForShellLinesFoldersAndGitAreChecked) {
  EXPECT_EQ(shell_quote("it's"), R"('it'\''s')");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(box_folder_name("pk-job-7/\xc3\xbc"), "pk-job-7__");
  EXPECT_EQ(box_folder_name(""), "box");
  for (std::string_view bad : {"feature/../x", "-x", "feature/", "main.lock", "a b", "a~1", ""}) {
    EXPECT_FALSE(valid_cloud_ref(bad)) << bad;
  }
  EXPECT_FALSE(valid_cloud_ref(std::string(201, 'a')));
  EXPECT_TRUE(valid_cloud_ref(std::string(40, 'f')));
  EXPECT_TRUE(valid_cloud_ref("pk-job/7_a.b"));

  auto line = box_agent_line("/data/home/w", {"-p", "it's"}, {});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"(cd '/data/home/w' && exec 'claude' '-p' 'it'\''s')");
  EXPECT_EQ(box_agent_line("/w", {}, {{"PATH", "/bin"}, {"_X", "1"}}).value(), "cd '/w' && exec env 'PATH=/bin' '_X=1' 'claude'");
  for (std::string_view name : {"ANTHROPIC_API_KEY", "GH_TOKEN", "my_password", "OAUTH_STATE"}) {
    EXPECT_EQ(box_agent_line("/w", {}, {{std::string(name), "v"}}).error(),
              std::string(name) + " looks like a secret: secrets reach a cloud box only as veskel Secrets");
  }
  for (std::string_view name : {"1X", "A-B", ""}) {
    EXPECT_EQ(box_agent_line("/w", {}, {{std::string(name), "v"}}).error(),
              "Invalid environment variable name: " + std::string(name));
  }
}

TEST(VeskelTexts, CreationTimesReadWithTheirOffsets) {
  const int64_t feb29 = 1709251140000;  // 2024-02-29T23:59:00Z
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:01.5Z", 1500},
      {"2024-02-29T23:59:00Z", feb29},
      {"2024-02-29T23:59:00+02:00", feb29 - 2 * 3600 * 1000},
      {"2024-01-01T10:00:00-05:00", 1704121200000},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"2024-01-01Tnoon", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(created_at_from_text(c.text), c.want) << c.text;

  auto info = cloud_box_info_from_json(Json::parse(R"({"id":"b1","metadata":{"job":"7","n":1,"a":"x"}})"), box_workdir);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->metadata, (MetaPairs{{"a", "x"}, {"job", "7"}}));
  EXPECT_EQ(info->box, (CloudBox{"b1", "", std::string(box_workdir), "veskel"}));
  EXPECT_FALSE(cloud_box_from_json(Json::parse(R"({"id":""})"), box_workdir));
  EXPECT_EQ(parse_box_list("oops").error(), "veskel ls printed no JSON: oops");
  EXPECT_EQ(parse_box_list(R"({"sandboxes":{}})").error(), "veskel ls printed no list");
}

// The scripted tool in a folder of its own, and a backend that runs it.
struct ScriptedVeskel {
  ScriptedVeskel() {
    ::setenv("PK_FAKE_VESKEL_ROOT", root.path().c_str(), 1);
    ::setenv("PK_FAKE_VESKEL_LOG", (root.path() / "log").c_str(), 1);
    ::setenv("PK_FAKE_VESKEL_SCRIPT", (root.path() / "script.json").c_str(), 1);
    backend.tool = std::string(PELLAKIN_FAKES_DIR) + "/fake_cloud/veskel";
    backend.ssh = std::string(PELLAKIN_FAKES_DIR) + "/fake_cloud/ssh";
    backend.git = "/usr/bin/git";
    backend.state_folder = state.path() / "cloud";
  }
  ~ScriptedVeskel() {
    for (const char* name : {"PK_FAKE_VESKEL_ROOT", "PK_FAKE_VESKEL_LOG", "PK_FAKE_VESKEL_SCRIPT"}) ::unsetenv(name);
  }
  void script(const std::string& json) { std::ofstream(root.path() / "script.json") << json; }
  std::string log() { return testing::read_file(root.path() / "log"); }
  CloudBox make_box() {
    BoxCreateSpec spec{"pk-job-1-abcdef01", {}, {}, std::string(box_workdir), 40};
    return rt::block_on(create_cloud_box(backend, spec)).value();
  }
  std::filesystem::path box_tree(const CloudBox& box) { return root.path() / "boxes" / box.id / "fs/data/home/w"; }

  TempDir root;
  TempDir state;
  VeskelBackend backend;
};

TEST(VeskelBoxes, CommitsComeBackAsAFastForwardAndAForeignBundleIsRefused) {
  ScriptedVeskel v;
  TempDir work;
  auto repo = testing::make_repo(work.path() / "repo");
  const std::string base = testing::git(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  CloudBox box = v.make_box();
  EXPECT_EQ(rt::block_on(push_seed_bundle(v.backend, box, SeedSpec{repo.string(), base, "feature/../x", std::nullopt})).error(),
            "Invalid git ref: feature/../x");
  ASSERT_TRUE(rt::block_on(push_seed_bundle(v.backend, box, SeedSpec{repo.string(), base, "job", std::nullopt})))
      << v.log();
  EXPECT_EQ(testing::git(repo, {"for-each-ref", "refs/pellakin-cloud"}), "");

  // Nothing new in the box: the local HEAD, without a pull.
  EXPECT_EQ(rt::block_on(fetch_box_results(v.backend, box, base, "job", repo.string())).value(), base);
  EXPECT_EQ(v.log().find("\"pull\""), std::string::npos);

  ASSERT_TRUE(rt::block_on(commit_job_changes(v.backend, box, "nothing")));  // a clean tree commits nothing
  std::ofstream(v.box_tree(box) / "new.txt") << "made in the box\n";
  ASSERT_TRUE(rt::block_on(commit_job_changes(v.backend, box, "Job's work (cloud job)")));
  auto head = rt::block_on(fetch_box_results(v.backend, box, base, "job", repo.string()));
  ASSERT_TRUE(head) << head.error();
  ASSERT_NE(*head, base) << testing::git(v.box_tree(box), {"log", "--oneline", "--all"}) << v.log();
  EXPECT_EQ(testing::git(repo, {"log", "-1", "--format=%s"}), "Job's work (cloud job)\n");
  EXPECT_EQ(testing::git(repo, {"rev-parse", "HEAD"}).substr(0, 40), *head);

  // The box says one head, the pulled bundle holds another: nothing is merged.
  std::ofstream(v.box_tree(box) / "more.txt") << "more\n";
  ASSERT_TRUE(rt::block_on(commit_job_changes(v.backend, box, "More")));
  auto other = work.path() / "other";
  testing::git(work.path(), {"clone", "-q", repo.string(), other.string()});
  testing::git(other, {"commit", "-q", "--allow-empty", "-m", "elsewhere"});
  testing::git(other, {"branch", "-f", "job"});
  testing::git(other, {"bundle", "create", "-q", (work.path() / "foreign.bundle").string(), "refs/heads/job"});
  v.script(R"({"pull": {"pull_from": ")" + (work.path() / "foreign.bundle").string() + R"("}})");
  auto refused = rt::block_on(fetch_box_results(v.backend, box, *head, "job", repo.string()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("The bundle holds ")) << refused.error();
  EXPECT_NE(refused.error().find(", the box said "), std::string::npos);
  EXPECT_EQ(testing::git(repo, {"rev-parse", "HEAD"}).substr(0, 40), *head);
}

TEST(VeskelBoxes, AnSshConfigurationThatCouldRunAProgramIsRefused) {
  ScriptedVeskel v;
  CloudBox box = v.make_box();
  v.script(R"({"ssh-config": {"stdout": "{\"host\": \"-oProxyCommand=x\", \"config\": \"Host x\\n\"}"}})");
  EXPECT_EQ(rt::block_on(cloud_box_ssh(v.backend, box, {"-p"}, {})).error(), "veskel ssh-config printed no usable Host block");
  v.script(R"({"ssh-cert": {"exit": 3}})");
  EXPECT_EQ(rt::block_on(cloud_box_ssh(v.backend, box, {"-p"}, {})).error(), "veskel is not signed in: run veskel login");
  EXPECT_EQ(v.log().find("\"ssh-config\", \"" + box.id + "\"", v.log().rfind("ssh-cert")), std::string::npos);
  // A sign-in failure at creation cannot have made a box: no clean-up listing.
  v.script(R"({"create": {"exit": 3}})");
  BoxCreateSpec spec{"pk-job-2-abcdef01", {}, {}, std::string(box_workdir), 40};
  EXPECT_EQ(rt::block_on(create_cloud_box(v.backend, spec)).error(), "veskel is not signed in: run veskel login");
  EXPECT_EQ(v.log().find("\"ls\""), std::string::npos);
}

TEST(CloudJobGuards, ADroppedArmedGuardDeletesItsBoxAndEveryGuardTakesItsEntryOut) {
  ScriptedVeskel v;
  auto backend = std::make_shared<VeskelBackend>(v.backend);
  CloudBox kept = v.make_box();
  BoxCreateSpec spec{"pk-job-3-abcdef01", {}, {}, std::string(box_workdir), 40};
  CloudBox dropped = rt::block_on(create_cloud_box(v.backend, spec)).value();
  auto registered = [](const std::string& id) {
    auto locked = lock_cloud_jobs();
    (void)register_live_cloud_job(locked.jobs, id, LiveCloudJob{"/data", "mia", std::nullopt, 1, 0, false});
  };
  auto listed = [](const std::string& id) {
    auto locked = lock_cloud_jobs();
    return locked.jobs.count(id) == 1;
  };
  registered("a");
  registered("b");
  {
    CloudJobGuard guard("a", backend);
    guard.set_box(kept);
    guard.disarm();
  }
  {
    CloudJobGuard guard("b", backend);
    guard.set_box(dropped);
    auto locked = lock_cloud_jobs();
    EXPECT_EQ(locked.jobs.at("b").box, dropped);
  }
  { CloudJobGuard boxless("c", backend); }  // nothing to delete, no tool run
  EXPECT_FALSE(listed("a"));
  EXPECT_FALSE(listed("b"));
  const auto gone = v.root.path() / "boxes" / dropped.id;
  for (int i = 0; i < 1500 && std::filesystem::exists(gone); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::exists(v.root.path() / "boxes" / kept.id));
  EXPECT_EQ(v.log().find("\"rm\", \"" + kept.id), std::string::npos);
}

}  // namespace
}  // namespace pellakin::cloud
