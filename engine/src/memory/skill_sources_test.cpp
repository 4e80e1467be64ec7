#include "engine/src/memory/skill_sources.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/eventually.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/memory/skill_commands.hpp"
#include "engine/src/memory/skill_fetch.hpp"
#include "engine/testing/admin_engine.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/vault_engine.hpp"

namespace pellakin::memory {
namespace {

namespace srcfs = std::filesystem;
using pellakin::testing::AdminEngine;
using pellakin::testing::ScopedEnv;

std::string skill_text(const std::string& name) { return "---\nname: " + name + "\ndescription: about " + name + "\n---\n"; }

// An engine whose git finds, for the canonical address of Owner/Repo, a real bare repository
// on this machine (through url.insteadOf in the test's own HOME).
class SkillSources : public ::testing::Test {
 protected:
  void SetUp() override {
    const srcfs::path work = engine.dir() / "work";
    testing::make_repo(work);
    engine.dir().write("work/alpha/SKILL.md", skill_text("alpha"));
    engine.dir().write("work/alpha/run.sh", "#!/bin/sh\n", 0755);
    engine.dir().write("work/group/beta/SKILL.md", skill_text("beta"));
    engine.dir().write("work/group/beta/nested/SKILL.md", skill_text("not-looked-at"));
    engine.dir().write("work/.hidden/gamma/SKILL.md", skill_text("gamma"));
    engine.dir().write("work/bad/SKILL.md", skill_text("Bad_Name"));
    engine.dir().write("work/bad/inner/SKILL.md", skill_text("below-bad"));
    engine.dir().write("work/big.bin", std::string(4000, 'b'));
    testing::git(work, {"add", "-A"});
    testing::git(work, {"commit", "-q", "-m", "skills"});
    bare = engine.dir() / "bare.git";
    testing::git(engine.dir().path(), {"clone", "-q", "--bare", work.string(), bare.string()});
    engine.dir().write("home/.gitconfig",
                       "[url \"file://" + bare.string() + "\"]\n\tinsteadOf = https://github.com/Owner/Repo\n");
    engine.core()->child_path.with([&](auto& p) { p = (engine.dir() / "bin").string() + ":/usr/bin:/bin"; });
    srcfs::create_directories(engine.dir() / "bin");
  }
  Json ok(const std::string& name, const Json& args) { return engine.ok(name, json::write(args)); }
  std::string error(const std::string& name, const Json& args) { return engine.error(name, json::write(args)); }
  Json add_repo() { return ok("add_skill_source", {{"url", "  https://github.com/Owner/Repo.git/ "}}); }
  Result<srcfs::path> fetch(const std::string& id, bool refresh, SkillFetchLimits limits = {}) {
    auto source = find_skill_source(*engine.core(), id);
    if (!source) return std::unexpected(source.error());
    return rt::block_on(skill_install_git(engine.core(), *source, refresh, limits));
  }
  std::vector<std::string> tmp_folders() {
    std::vector<std::string> out;
    for (const auto& e : srcfs::directory_iterator(engine.core()->data_dir / "cache/skills"))
      if (e.path().filename().string().starts_with(".tmp-")) out.push_back(e.path().filename());
    return out;
  }
  AdminEngine engine;
  srcfs::path bare;
  ScopedEnv home{"HOME", (engine.dir() / "home").string()};
};

TEST_F(SkillSources, AddingNormalisesChecksAndRefusesDuplicates) {
  Json listed = ok("list_skill_sources", Json::object());
  EXPECT_EQ(json::write(listed),
            R"([{"id":"anthropics-skills","url":"https://github.com/anthropics/skills","label":"Anthropic skills","builtin":true},)"
            R"({"id":"pellakin-skills","url":"pellakin://skills","label":"Pellakin skills","builtin":true}])");
  Json added = add_repo();
  EXPECT_EQ(added["url"], "https://github.com/Owner/Repo");
  EXPECT_EQ(added["label"], "Owner/Repo");
  EXPECT_EQ(added["builtin"], false);
  std::string id = added["id"];
  ASSERT_EQ(id.size(), std::string("owner-repo-").size() + 4);
  EXPECT_TRUE(id.starts_with("owner-repo-")) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 11), std::string::npos) << id;
  EXPECT_EQ(error("add_skill_source", {{"url", "https://github.com/owner/REPO"}}), "Source is already added");
  EXPECT_EQ(error("add_skill_source", {{"url", "https://github.com/Anthropics/Skills"}}), "Source is already added");
  EXPECT_EQ(ok("list_skill_sources", Json::object()).back()["id"], id);

  Json labelled = ok("add_skill_source", {{"url", "https://github.com/Acme_Labs/My.Skills"}, {"label", "   "}});
  EXPECT_TRUE(labelled["id"].get<std::string>().starts_with("acme-labs-my-skills-"));
  EXPECT_EQ(labelled["label"], "Acme_Labs/My.Skills");
  EXPECT_EQ(ok("add_skill_source", {{"url", "https://github.com/a/b"}, {"label", " Team skills "}})["label"], "Team skills");

  for (const char* bad : {"http://github.com/o/r", "https://gitlab.com/o/r", "HTTPS://github.com/o/r",
                          "https://GitHub.com/o/r", "https://github.com/o/r/extra", "https://github.com/.o/r",
                          "https://github.com/o", "https://github.com/o/", "https://github.com/o/r?x=1", ""})
    EXPECT_EQ(error("add_skill_source", {{"url", bad}}), "Invalid source URL") << bad;
  EXPECT_EQ(error("add_skill_source", Json::object()),
            "invalid args `url` for command `add_skill_source`: command add_skill_source missing required key url");
}

TEST_F(SkillSources, BrowsingAndInstallingFromARealRepository) {
  std::string id = add_repo()["id"];
  Json browsed = ok("browse_skill_source", {{"id", id}});
  std::vector<std::string> paths;
  for (const auto& b : browsed) paths.push_back(b["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{".hidden/gamma", "alpha", "group/beta"}));
  EXPECT_EQ(json::write(browsed[1]),
            R"({"sourceId":")" + id + R"(","path":"alpha","name":"alpha","description":"about alpha","installed":false})");
  EXPECT_FALSE(srcfs::exists(engine.core()->data_dir / "cache/skills" / id / ".git/hooks/pre-commit.sample"));

  Json installed = ok("install_source_skill", {{"sourceId", id}, {"path", "./group//beta"}});
  EXPECT_EQ(installed["name"], "beta");
  EXPECT_EQ(installed["source"], "library");
  EXPECT_TRUE(srcfs::exists(engine.core()->data_dir / "skills/beta/SKILL.md"));
  EXPECT_EQ(ok("browse_skill_source", {{"id", id}})[2]["installed"], true);

  EXPECT_EQ(error("install_source_skill", {{"sourceId", id}, {"path", "group/../alpha"}}), "Invalid skill");
  EXPECT_EQ(error("install_source_skill", {{"sourceId", id}, {"path", "/etc"}}), "Invalid skill");
  EXPECT_EQ(error("install_source_skill", {{"sourceId", id}, {"path", "."}}), "Invalid skill");
  EXPECT_EQ(error("install_source_skill", {{"sourceId", "nope"}, {"path", "alpha"}}), "Unknown skill source");

  // The engine's own source needs no git and always holds the eleven built-ins.
  engine.core()->child_path.with([](auto& p) { p = "/nonexistent"; });
  Json builtin = ok("browse_skill_source", {{"id", "pellakin-skills"}});
  ASSERT_EQ(builtin.size(), 11u);
  EXPECT_EQ(builtin[0]["path"], "code-review-diff");
  EXPECT_EQ(builtin[10]["path"], "web-scraping-at-scale");

  EXPECT_EQ(error("remove_skill_source", {{"id", "pellakin-skills"}}), "Built-in source cannot be removed");
  EXPECT_EQ(error("remove_skill_source", {{"id", "nope"}}), "Unknown skill source");
  EXPECT_EQ(engine.call("remove_skill_source", json::write(Json{{"id", id}})).value(), "null");
  EXPECT_FALSE(srcfs::exists(engine.core()->data_dir / "cache/skills" / id));
  EXPECT_TRUE(srcfs::exists(engine.core()->data_dir / "skills/beta"));
}

TEST_F(SkillSources, TheCacheIsKeptAndAFailedRefreshFallsBackToIt) {
  std::string id = add_repo()["id"];
  engine.core()->child_path.with([](auto& p) { p = "/nonexistent"; });
  EXPECT_EQ(fetch(id, false).error(), "git was not found");
  engine.core()->child_path.with([&](auto& p) { p = "/usr/bin:/bin"; });
  auto cache = fetch(id, true);
  ASSERT_TRUE(cache) << cache.error();
  // Without git: the cache is used, however old; an old cache with refreshing keeps the stale copy.
  engine.core()->child_path.with([](auto& p) { p = "/nonexistent"; });
  struct utimbuf old {1000, 1000};
  ASSERT_EQ(::utime(cache->c_str(), &old), 0);
  EXPECT_EQ(fetch(id, false).value(), *cache);
  EXPECT_EQ(fetch(id, true).value(), *cache);
  EXPECT_TRUE(srcfs::exists(*cache / "alpha/SKILL.md"));
  EXPECT_TRUE(tmp_folders().empty());
}

TEST_F(SkillSources, GitFailuresTimeAndSize) {
  std::string id = add_repo()["id"];
  SkillFetchLimits small;
  small.max_bytes = 3000;
  small.size_poll = std::chrono::milliseconds(50);
  EXPECT_EQ(fetch(id, false, small).error(), "Source is too large");
  EXPECT_TRUE(tmp_folders().empty());
  EXPECT_FALSE(srcfs::exists(engine.core()->data_dir / "cache/skills" / id));

  // git that hangs, with a child of its own in its group.
  const srcfs::path pids = engine.dir() / "pids";
  engine.dir().write("bin/git", "#!/bin/sh\nsleep 600 &\necho $$ $! > '" + pids.string() + "'\nwait\n", 0755);
  SkillFetchLimits quick;
  quick.time_limit = std::chrono::milliseconds(3000);
  quick.size_poll = std::chrono::milliseconds(100);
  EXPECT_EQ(fetch(id, false, quick).error(), "Fetching the skill source timed out");
  EXPECT_TRUE(tmp_folders().empty());
  std::ifstream in(pids);
  pid_t shell = 0, sleeper = 0;
  in >> shell >> sleeper;
  ASSERT_GT(sleeper, 0);
  auto gone = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
  };
  EXPECT_TRUE(testing::eventually([&] { return gone(shell) && gone(sleeper); }));

  struct Case {
    std::string script, expected;
  };
  rt::register_secrets(std::string("hunter2-the-password"));
  const std::vector<Case> cases = {
      {"printf '\\n   \\n' >&2; exit 1", "Could not fetch the skill source: git failed"},
      {"printf '\\r\\n  fatal: no access with hunter2-the-password  \\r\\nsecond\\n' >&2; exit 128",
       "Could not fetch the skill source: fatal: no access with [REDACTED]"},
      {"exit 3", "Could not fetch the skill source: git failed"},
  };
  for (const auto& c : cases) {
    engine.dir().write("bin/git", "#!/bin/sh\n" + c.script + "\n", 0755);
    EXPECT_EQ(fetch(id, false).error(), c.expected) << c.script;
  }
  // The exact arguments, ahead of which come only the protocol limits.
  const srcfs::path argv = engine.dir() / "argv";
  engine.dir().write("bin/git",
                     "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + argv.string() +
                         "'\nenv | grep -E '^(GIT_|CORVESSA_)' | sort >> '" + argv.string() + "'\nexit 1\n",
                     0755);
  ScopedEnv service{"CORVESSA_RUNNER_TOKEN", std::string("runner-token")};
  (void)fetch(id, false);
  std::string recorded = testing::read_file(argv);
  const std::string expected_args =
      "-c\nprotocol.allow=never\n-c\nprotocol.https.allow=always\n-c\nprotocol.file.allow=user\n"
      "-c\ncore.hooksPath=/dev/null\n-c\ncore.symlinks=false\n-c\ncredential.helper=\nclone\n--quiet\n--depth\n1\n"
      "--single-branch\n--no-tags\n--template=\n--\nhttps://github.com/Owner/Repo\n";
  EXPECT_TRUE(recorded.starts_with(expected_args)) << recorded;
  EXPECT_NE(recorded.find("GIT_ASKPASS=/bin/false\n"), std::string::npos);
  EXPECT_NE(recorded.find("GIT_CONFIG_NOSYSTEM=1\n"), std::string::npos);
  EXPECT_NE(recorded.find("GIT_LFS_SKIP_SMUDGE=1\n"), std::string::npos);
  EXPECT_NE(recorded.find("GIT_TERMINAL_PROMPT=0\n"), std::string::npos);
  EXPECT_EQ(recorded.find("CORVESSA_"), std::string::npos);
}

TEST(ScanSourceSkills, BreadthFirstWithoutLinksOrGit) {
  testing::TempDir dir;
  dir.write("src/real/SKILL.md", skill_text("real"));
  dir.write("src/.git/g/SKILL.md", skill_text("in-git"));
  dir.write("src/dir-skill/SKILL.md/x", "a folder named SKILL.md does not stop the search");
  dir.write("src/dir-skill/inner/SKILL.md", skill_text("inner"));
  dir.write("elsewhere/far/SKILL.md", skill_text("far"));
  srcfs::create_directory_symlink(dir / "elsewhere", dir / "src/linked");
  for (int i = 0; i < 520; ++i) srcfs::create_directories(dir / "src/wide" / ("d" + std::to_string(1000 + i)));
  dir.write("src/wide/d1519/SKILL.md", skill_text("beyond-the-limit"));
  dir.write("library/real/SKILL.md", skill_text("real"));
  auto found = scan_source_skills("s", dir / "src", dir / "library");
  std::vector<std::string> paths;
  for (const auto& f : found) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"dir-skill/inner", "real"}));
  EXPECT_TRUE(found[1].installed);
  EXPECT_FALSE(found[0].installed);

  dir.write("top/SKILL.md", skill_text("top"));
  dir.write("top/sub/SKILL.md", skill_text("sub"));
  auto top = scan_source_skills("s", dir / "top", dir / "library");
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].path, ".");
}

class SkillCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.core()->claude_projects_dir = engine.dir() / "home/.claude/projects";
    data = engine.core()->data_dir;
  }
  std::vector<std::string> listed(const std::string& args = "{}") {
    std::vector<std::string> out;
    for (const auto& s : engine.ok("list_skills", args))
      out.push_back(s["name"].get<std::string>() + "@" + s["source"].get<std::string>());
    return out;
  }
  AdminEngine engine;
  srcfs::path data;
};

TEST_F(SkillCommands, ListingImportingAndDeleting) {
  EXPECT_EQ(engine.call("list_skills").value(), "[]");
  engine.dir().write("skills/zeta/SKILL.md", skill_text("zeta"));
  engine.dir().write("skills/foo/SKILL.md", skill_text("bar"));
  engine.dir().write("skills/.tmp-x/SKILL.md", skill_text("hidden"));
  engine.dir().write("skills/plain", "file");
  engine.dir().write("skills/broken/SKILL.md", "no front matter");
  srcfs::create_directory_symlink(data / "skills/zeta", data / "skills/linked");
  engine.dir().write("home/.claude/skills/zeta/SKILL.md", skill_text("zeta"));
  engine.dir().write("home/.claude/skills/alpha/SKILL.md", skill_text("alpha"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"zeta@library", "alpha@home", "zeta@home"}));

  EXPECT_EQ(engine.error("import_skill", R"({"path":"relative/folder"})"), "Invalid skill");
  EXPECT_EQ(engine.error("import_skill", R"({"path":"~/x"})"), "Invalid skill");
  EXPECT_EQ(engine.error("import_skill", R"({"path":""})"), "Invalid skill");
  engine.dir().write("import/zeta/SKILL.md", skill_text("zeta") + "new body\n");
  std::string before = engine.ok("list_skills", "{}")[0]["hash"];
  Json imported = engine.ok("import_skill", json::write(Json{{"path", (engine.dir() / "import/zeta").string()}}));
  EXPECT_EQ(imported["path"], (data / "skills/zeta").string());
  EXPECT_NE(imported["hash"], before);
  EXPECT_EQ(engine.ok("list_skills", "{}")[0]["hash"], imported["hash"]);

  EXPECT_EQ(engine.error("delete_skill", R"({"name":"alpha"})"), "Home skills are read-only");
  engine.dir().write("skills/Upper/SKILL.md", skill_text("upper"));
  EXPECT_EQ(engine.error("delete_skill", R"({"name":"Upper"})"), "Unknown skill: Upper");
  EXPECT_EQ(engine.error("delete_skill", R"({"name":"../skills"})"), "Unknown skill: ../skills");
  EXPECT_EQ(engine.call("delete_skill", R"({"name":"zeta"})").value(), "null");
  EXPECT_FALSE(srcfs::exists(data / "skills/zeta"));
  EXPECT_TRUE(srcfs::exists(engine.dir() / "home/.claude/skills/zeta"));
}

TEST_F(SkillCommands, AnAgentsWorkspaceSkills) {
  engine.add_agent("a1");
  const srcfs::path ws = engine.dir() / "ws";
  engine.exec_args("UPDATE agents SET workspace = ?1 WHERE id = 'a1'", ws.string());
  ASSERT_TRUE(engine.call("set_agent_skills", R"({"agentId":"a1","names":["safe-deploy"]})"));
  engine.dir().write("ws/.claude/skills/own/SKILL.md", skill_text("own"));
  engine.dir().write("ws/.agents/skills/not-listed/SKILL.md", skill_text("not-listed"));
  EXPECT_EQ(listed(R"({"agentId":"a1"})"), (std::vector<std::string>{"own@agent", "safe-deploy@agent"}));
  EXPECT_EQ(listed(R"({"agentId":null})"), std::vector<std::string>{"safe-deploy@library"});
  EXPECT_EQ(engine.error("list_skills", R"({"agentId":"nobody"})"), "agent not found");
  srcfs::rename(ws / ".claude", engine.dir() / "real-claude");
  srcfs::create_directory_symlink(engine.dir() / "real-claude", ws / ".claude");
  EXPECT_EQ(engine.call("list_skills", R"({"agentId":"a1"})").value(), "[]");

  // A built-in deleted from the library comes back with the next seeding that names it.
  ASSERT_EQ(engine.call("delete_skill", R"({"name":"safe-deploy"})").value(), "null");
  srcfs::remove(ws / ".claude");
  srcfs::rename(engine.dir() / "real-claude", ws / ".claude");
  ASSERT_TRUE(engine.call("set_agent_skills", R"({"agentId":"a1","names":["safe-deploy"]})"));
  EXPECT_TRUE(srcfs::exists(data / "skills/safe-deploy/SKILL.md"));
}

TEST(BrowsedSkillsJson, MembersInOrder) {
  EXPECT_EQ(browsed_skills_json({{"s1", ".", "top", "Top \"one\"", true}, {"s2", "a/b", "b", "", false}}),
            R"([{"sourceId":"s1","path":".","name":"top","description":"Top \"one\"","installed":true},)"
            R"({"sourceId":"s2","path":"a/b","name":"b","description":"","installed":false}])");
  EXPECT_EQ(browsed_skills_json({}), "[]");
}

}  // namespace
}  // namespace pellakin::memory
