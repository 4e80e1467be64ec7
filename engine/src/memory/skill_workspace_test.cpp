#include "engine/src/memory/skill_workspace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <nlohmann/json.hpp>

#include "base/fs/beneath.hpp"
#include "base/fs/files.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/memory/skill_excludes.hpp"
#include "engine/src/memory/skill_library.hpp"
#include "engine/src/rt/redact.hpp"
#include "base/fs/exclude_file.hpp"
#include "engine/testing/admin_engine.hpp"

namespace pellakin::memory {
namespace {

namespace wsfs = std::filesystem;
using pellakin::testing::AdminEngine;

class SkillSeeding : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.add_agent("a1");
    ws = engine.dir() / "ws";
    engine.exec_args("UPDATE agents SET workspace = ?1 WHERE id = 'a1'", ws.string());
  }
  Result<std::string> seed(const std::vector<std::string>& names) {
    return engine.call("set_agent_skills", json::write(Json{{"agentId", "a1"}, {"names", names}}));
  }
  std::string lock_text() { return testing::read_file(ws / ".pellakin/skills-lock.json"); }
  std::string library_hash(const std::string& name) {
    return read_skill(engine.core()->data_dir / "skills" / name, "library").value().hash;
  }
  void library_skill(const std::string& name, const std::string& body) {
    engine.dir().write("skills/" + name + "/SKILL.md", "---\nname: " + name + "\ndescription: d\n---\n" + body);
  }
  // Every path below the folder, relative, sorted.
  std::vector<std::string> tree(const wsfs::path& folder) {
    std::vector<std::string> out;
    if (!wsfs::exists(folder)) return out;
    for (const auto& e : wsfs::recursive_directory_iterator(folder)) out.push_back(e.path().lexically_relative(folder));
    std::sort(out.begin(), out.end());
    return out;
  }
  AdminEngine engine;
  wsfs::path ws;
};

TEST_F(SkillSeeding, CopiesEachChosenSkillOnceIntoBothRootsWithTheLockFile) {
  auto reply = seed({"unslop-ui", "unslop-ui", "safe-deploy"});
  ASSERT_TRUE(reply) << reply.error();
  Json agent = json::parse(*reply).value();
  EXPECT_EQ(agent["skills"], Json::parse(R"(["unslop-ui","safe-deploy"])"));
  EXPECT_EQ(engine.value<std::string>("SELECT skills FROM agents WHERE id = 'a1'"), R"(["unslop-ui","safe-deploy"])");
  ASSERT_EQ(engine.events("agent://agent").size(), 1u);
  EXPECT_EQ(engine.events("agent://agent")[0]["skills"], agent["skills"]);
  for (const char* root : {".claude/skills", ".agents/skills"}) {
    EXPECT_EQ(tree(ws / root), (std::vector<std::string>{"safe-deploy", "safe-deploy/SKILL.md", "unslop-ui",
                                                         "unslop-ui/SKILL.md"}))
        << root;
    EXPECT_EQ(skill_hash(skill_validate(ws / root / "unslop-ui").value()).value(), library_hash("unslop-ui"));
  }
  EXPECT_EQ(lock_text(), "{\n  \"skills\": {\n    \"safe-deploy\": \"" + library_hash("safe-deploy") +
                             "\",\n    \"unslop-ui\": \"" + library_hash("unslop-ui") + "\"\n  }\n}");
  // Only the two named built-ins were installed into the library.
  EXPECT_EQ(tree(engine.core()->data_dir / "skills").size(), 4u);

  // A second identical call changes nothing and is accepted.
  ASSERT_TRUE(seed({"unslop-ui", "safe-deploy"}));

  // An empty list removes the unchanged copies and keeps an empty lock.
  ASSERT_TRUE(seed({}));
  EXPECT_TRUE(tree(ws / ".claude/skills").empty());
  EXPECT_TRUE(tree(ws / ".agents/skills").empty());
  EXPECT_EQ(lock_text(), "{\n  \"skills\": {}\n}");
  EXPECT_EQ(engine.value<std::string>("SELECT skills FROM agents WHERE id = 'a1'"), "[]");
}

mode_t seeded_mode(const wsfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The copies, their folders and the lock lie in the user's project: they take the user's umask,
// not our private one (the tests run under 077); a folder that was there keeps its mode and a
// program in the library stays one.
TEST_F(SkillSeeding, WhatSeedingMakesTakesTheUsersUmask) {
  library_skill("tooling", "body");
  engine.dir().write("skills/tooling/scripts/run.sh", "#!/bin/sh\n");
  ::chmod((engine.core()->data_dir / "skills/tooling/scripts/run.sh").c_str(), 0755);
  for (auto [mask, folder, file] : {std::tuple<mode_t, mode_t, mode_t>{022, 0755, 0644}, {027, 0750, 0640}}) {
    ws = engine.dir() / ("ws-" + std::to_string(mask));
    engine.exec_args("UPDATE agents SET workspace = ?1 WHERE id = 'a1'", ws.string());
    wsfs::create_directories(ws / ".claude");
    ::chmod((ws / ".claude").c_str(), 0700);
    process::set_children_umask(mask);
    auto reply = seed({"tooling", "safe-deploy"});
    process::set_children_umask(077);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(seeded_mode(ws / ".claude"), 0700u) << std::oct << mask;
    for (const char* made : {".claude/skills", ".agents", ".agents/skills", ".pellakin", ".claude/skills/tooling",
                             ".claude/skills/tooling/scripts", ".agents/skills/safe-deploy",
                             ".agents/skills/tooling/scripts/run.sh"})
      EXPECT_EQ(seeded_mode(ws / made), folder) << made << " " << std::oct << mask;
    for (const char* made : {".pellakin/skills-lock.json", ".claude/skills/tooling/SKILL.md",
                             ".agents/skills/safe-deploy/SKILL.md"})
      EXPECT_EQ(seeded_mode(ws / made), file) << made << " " << std::oct << mask;
  }
}

TEST_F(SkillSeeding, AnEditedCopyBelongsToTheUser) {
  ASSERT_TRUE(seed({"unslop-ui", "safe-deploy"}));
  engine.dir().write("ws/.claude/skills/unslop-ui/NOTES.md", "mine");
  EXPECT_EQ(seed({"unslop-ui", "safe-deploy"}).error(), "Skill folder already exists: unslop-ui");
  // Dropping it from the list leaves the edited folder and forgets it in the lock; the unedited
  // copy in the other root is the engine's and goes.
  ASSERT_TRUE(seed({"safe-deploy"}));
  EXPECT_TRUE(wsfs::exists(ws / ".claude/skills/unslop-ui/NOTES.md"));
  EXPECT_FALSE(wsfs::exists(ws / ".agents/skills/unslop-ui"));
  EXPECT_EQ(lock_text(), "{\n  \"skills\": {\n    \"safe-deploy\": \"" + library_hash("safe-deploy") + "\"\n  }\n}");
  ASSERT_TRUE(seed({}));
  EXPECT_TRUE(wsfs::exists(ws / ".claude/skills/unslop-ui/NOTES.md"));
}

TEST_F(SkillSeeding, ANewLibraryVersionReplacesUnchangedCopies) {
  library_skill("mine", "v1\n");
  ASSERT_TRUE(seed({"mine"}));
  std::string v1 = library_hash("mine");
  library_skill("mine", "v2\n");
  wsfs::remove_all(ws / ".agents/skills/mine");
  ASSERT_TRUE(seed({"mine"}));
  for (const char* root : {".claude/skills", ".agents/skills"})
    EXPECT_TRUE(testing::read_file(ws / root / "mine/SKILL.md").ends_with("---\nv2\n")) << root;
  EXPECT_NE(lock_text().find(library_hash("mine")), std::string::npos);
  EXPECT_EQ(lock_text().find(v1), std::string::npos);

  // A user's folder equal to the library version is taken over; another one is refused.
  library_skill("other", "o\n");
  engine.dir().write("ws/.claude/skills/other/SKILL.md", testing::read_file(engine.core()->data_dir / "skills/other/SKILL.md"));
  ASSERT_TRUE(seed({"mine", "other"}));
  EXPECT_NE(lock_text().find("\"other\""), std::string::npos);
  library_skill("third", "t\n");
  engine.dir().write("ws/.agents/skills/third/SKILL.md", "---\nname: third\n---\nthe user's own\n");
  EXPECT_EQ(seed({"third"}).error(), "Skill folder already exists: third");
}

TEST_F(SkillSeeding, TheLockFileIsReadWithCare) {
  library_skill("mine", "v1\n");
  // Keys that are not skill names are dropped: no path is made from them.
  engine.dir().write("outside/victim/SKILL.md", "keep");
  engine.dir().write("ws/.pellakin/skills-lock.json",
                     R"({"skills": {"../../outside/victim": "x", "UPPER": "y"}, "other": 1})");
  ASSERT_TRUE(seed({"mine"}));
  EXPECT_TRUE(wsfs::exists(engine.dir() / "outside/victim/SKILL.md"));
  EXPECT_EQ(lock_text(), "{\n  \"skills\": {\n    \"mine\": \"" + library_hash("mine") + "\"\n  }\n}");

  // Not JSON: an empty lock. The current copy is recorded again; an old one is no longer known.
  engine.dir().write("ws/.pellakin/skills-lock.json", "{not json");
  ASSERT_TRUE(seed({"mine"}));
  EXPECT_NE(lock_text().find("\"mine\""), std::string::npos);
  engine.dir().write("ws/.pellakin/skills-lock.json", "[]");
  library_skill("mine", "v2\n");
  EXPECT_EQ(seed({"mine"}).error(), "Skill folder already exists: mine");
}

TEST_F(SkillSeeding, NamesAreCheckedFirst) {
  rt::register_secrets(std::string("sekret-value-4242"));
  // Reported before the workspace is looked at.
  wsfs::create_directories(ws);
  wsfs::create_directory_symlink(engine.dir().path(), ws / ".claude");
  EXPECT_EQ(seed({"unslop-ui", "Bad_Name"}).error(), "Unknown skill: Bad_Name");
  EXPECT_EQ(seed({"sekret-value-4242"}).error(), "Unknown skill: [REDACTED]");
  EXPECT_EQ(seed({"not-in-library"}).error(), "Unknown skill: not-in-library");
  EXPECT_EQ(engine.call("set_agent_skills", R"({"agentId":"nobody","names":[]})").error(), "agent not found");
  EXPECT_EQ(engine.call("set_agent_skills", R"({"agentId":"a1","names":"unslop-ui"})").error(),
            "invalid args `names` for command `set_agent_skills`: invalid type: string \"unslop-ui\", expected a sequence");
  // The built-in named before the bad name stays installed.
  EXPECT_TRUE(wsfs::exists(engine.core()->data_dir / "skills/unslop-ui/SKILL.md"));
  EXPECT_TRUE(engine.events("agent://agent").empty());
}

TEST_F(SkillSeeding, LinksInTheWorkspaceAreRefusedAndNeverFollowed) {
  const wsfs::path outside = engine.dir() / "outside";
  wsfs::create_directories(outside);
  wsfs::create_directories(ws);
  wsfs::create_directory_symlink(outside, ws / ".claude");
  EXPECT_EQ(seed({"unslop-ui"}).error(), ".claude/skills is a symlink in the workspace");
  EXPECT_TRUE(tree(outside).empty());
  EXPECT_EQ(tree(ws), std::vector<std::string>{".claude"});
  wsfs::remove(ws / ".claude");
  wsfs::create_directory_symlink(outside, ws / ".pellakin");
  EXPECT_EQ(seed({"unslop-ui"}).error(), ".pellakin is a symlink in the workspace");
  EXPECT_TRUE(tree(outside).empty());
  wsfs::remove(ws / ".pellakin");

  // Swapped in after the checks, while the copies are about to be made.
  for (const char* swapped : {".claude", ".agents/skills"}) {
    wsfs::remove_all(ws);
    wsfs::create_directories(ws / ".agents");
    SeedHooks hooks{[&] { wsfs::create_directory_symlink(outside, ws / swapped); }};
    auto seeded = skills_seed_workspace(*engine.core(), "a1", {"unslop-ui"}, hooks);
    ASSERT_FALSE(seeded) << swapped;
    EXPECT_TRUE(seeded.error().ends_with("is a symlink in the workspace")) << seeded.error();
    EXPECT_TRUE(tree(outside).empty()) << swapped;
  }
  // An existing copy root swapped after it was opened: the copy lands in the folder that was
  // checked (now moved aside), never through the link.
  wsfs::remove_all(ws);
  wsfs::create_directories(ws / ".claude/skills");
  wsfs::create_directories(ws / ".agents/skills");
  SeedHooks swap{[&] {
    wsfs::rename(ws / ".claude/skills", ws / "moved");
    wsfs::create_directory_symlink(outside, ws / ".claude/skills");
  }};
  ASSERT_TRUE(skills_seed_workspace(*engine.core(), "a1", {"unslop-ui"}, swap));
  EXPECT_TRUE(tree(outside).empty());
  EXPECT_TRUE(wsfs::exists(ws / "moved/unslop-ui/SKILL.md"));
}

std::string git_in(const wsfs::path& folder, const std::vector<std::string>& args) {
  process::Command git("git");
  git.arg("-C").arg(folder.string()).args(args);
  auto out = process::run(std::move(git));
  return out && out->status.success() ? out->out : "git failed";
}

// The engine's copies and its lock stay out of `git status`, in the repository's own exclude
// file; a skill folder the user made still shows, and so does a copy once it is no longer chosen.
TEST_F(SkillSeeding, TheEnginesCopiesStayOutOfGitStatus) {
  for (const char* below : {"", "sub/dir"}) {
    SCOPED_TRACE(below);
    const wsfs::path repo = engine.dir() / (std::string("repo") + (*below ? "2" : "1"));
    wsfs::create_directories(repo);
    ASSERT_EQ(git_in(repo, {"init", "-q"}), "");
    ws = *below ? repo / below : repo;
    engine.exec_args("UPDATE agents SET workspace = ?1 WHERE id = 'a1'", ws.string());
    ASSERT_TRUE(fs::write_file_atomic(repo / ".git/info/exclude", "# mine\n/build\n", 0644));
    wsfs::create_directories(ws / ".claude/skills/mine");
    ASSERT_TRUE(fs::write_file_atomic(ws / ".claude/skills/mine/SKILL.md", "---\nname: mine\ndescription: d\n---\n"));
    const std::string prefix = *below ? std::string(below) + "/" : "";
    const std::string mine = "?? " + prefix + ".claude/skills/mine/SKILL.md\n";

    ASSERT_TRUE(seed({"unslop-ui", "safe-deploy"}));
    EXPECT_EQ(git_in(repo, {"status", "--porcelain", "--untracked-files=all"}), mine);
    ASSERT_TRUE(seed({"safe-deploy"}));
    EXPECT_EQ(git_in(repo, {"status", "--porcelain", "--untracked-files=all"}), mine);
    const std::string exclude = testing::read_file(repo / ".git/info/exclude");
    EXPECT_TRUE(exclude.starts_with("# mine\n/build\n")) << exclude;
    EXPECT_EQ(exclude.find("unslop-ui"), std::string::npos) << exclude;

    // An empty choice: the lock folder stays excluded, nothing else.
    ASSERT_TRUE(seed({}));
    EXPECT_EQ(git_in(repo, {"status", "--porcelain", "--untracked-files=all"}), mine);
  }
}

// The user's exclude file is kept whole whatever its size; one too large to read whole is left
// as it is, the seeding stands, and the reply says why the copies show.
TEST_F(SkillSeeding, TheUsersExcludeLinesAreKeptWhole) {
  wsfs::create_directories(ws);
  ASSERT_EQ(git_in(ws, {"init", "-q"}), "");
  std::string users;
  for (int i = 0; users.size() < 1'228'814; ++i) users += "/users-line-" + std::to_string(i) + "\n";
  ASSERT_TRUE(fs::write_file_atomic(ws / ".git/info/exclude", users, 0644));
  auto seeded = seed({"safe-deploy"});
  ASSERT_TRUE(seeded) << seeded.error();
  EXPECT_EQ(json::parse(*seeded)->value("notice", Json()), Json()) << *seeded;
  const std::string after = testing::read_file(ws / ".git/info/exclude");
  EXPECT_TRUE(after.starts_with(users)) << after.size();
  EXPECT_NE(after.find("/.claude/skills/safe-deploy/", users.size()), std::string::npos);

  wsfs::resize_file(ws / ".git/info/exclude", fs::kMostExcludeFileBytes + 1);
  seeded = seed({"unslop-ui"});
  ASSERT_TRUE(seeded) << seeded.error();
  EXPECT_NE(json::parse(*seeded)->value("notice", "").find("left as it is"), std::string::npos) << *seeded;
  EXPECT_EQ(wsfs::file_size(ws / ".git/info/exclude"), fs::kMostExcludeFileBytes + 1);
  EXPECT_TRUE(wsfs::exists(ws / ".claude/skills/unslop-ui/SKILL.md"));
}

TEST(SkillExcludes, OnlyTheWorkspacesOwnBlockIsReplaced) {
  const std::string before =
      "# mine\n/build\n"
      "# Pellakin skill copies (local only)\n/.pellakin/\n/.claude/skills/old/\n/.agents/skills/old/\n"
      "/keep-me\n"
      "# Pellakin skill copies in a/ (local only)\n/a/.pellakin/\n/a/.claude/skills/x/\n";
  EXPECT_EQ(skill_exclude_text(before, "", {"new"}),
            "# mine\n/build\n/keep-me\n"
            "# Pellakin skill copies in a/ (local only)\n/a/.pellakin/\n/a/.claude/skills/x/\n"
            "# Pellakin skill copies (local only)\n/.pellakin/\n/.claude/skills/new/\n/.agents/skills/new/\n");
  EXPECT_EQ(skill_exclude_text("", "a/", {}), "# Pellakin skill copies in a/ (local only)\n/a/.pellakin/\n");
}

// Another writer's appends to the exclude file (the repository map's line, the first commit's
// secret files) survive the skill block's rewrites made at the same moments.
TEST(SkillExcludes, ARewriteLosesNoLineAnotherWriterAppends) {
  testing::TempDir dir;
  const wsfs::path ws = dir.path() / "ws";
  wsfs::create_directories(ws);
  auto made = process::run(process::Command("git").args({"init", "-q", ws.string()}));
  ASSERT_TRUE(made && made->status.success());
  constexpr int kRounds = 300;
  std::thread rewriter([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(exclude_skill_copies(ws, {"skill-" + std::to_string(i % 3)}));
  });
  for (int i = 0; i < kRounds; ++i)
    ASSERT_EQ(fs::append_below_path((ws / ".git").string(), "info/exclude", "/appended-" + std::to_string(i) + "\n", 0644, 0755, false), 0);
  rewriter.join();
  const std::string exclude = testing::read_file(ws / ".git/info/exclude");
  int missing = 0;
  for (int i = 0; i < kRounds; ++i) missing += exclude.find("/appended-" + std::to_string(i) + "\n") == std::string::npos;
  EXPECT_EQ(missing, 0) << exclude;
  EXPECT_NE(exclude.find("/.claude/skills/skill-2/"), std::string::npos) << exclude;
}

TEST(SkillLock, WrittenInItsFixedShape) {
  SkillLock lock;
  EXPECT_EQ(write_skill_lock(lock), "{\n  \"skills\": {}\n}");
  lock.skills = {{"b", "2"}, {"a", "1\""}};
  EXPECT_EQ(write_skill_lock(lock), "{\n  \"skills\": {\n    \"a\": \"1\\\"\",\n    \"b\": \"2\"\n  }\n}");
  EXPECT_EQ(parse_skill_lock(write_skill_lock(lock)).skills, lock.skills);
  EXPECT_TRUE(parse_skill_lock(R"({"skills": {"a": 1}})").skills.empty());
  EXPECT_TRUE(parse_skill_lock(R"({"skills": {"a": "1", "a": "2"}})").skills.empty());
}

}  // namespace
}  // namespace pellakin::memory
