#include "engine/src/memory/skill_library.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/core/hex.hpp"
#include "base/crypto/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/memory/builtin_skills.hpp"

namespace pellakin::memory {
namespace {

namespace libfs = std::filesystem;
using pellakin::testing::TempDir;

std::string skill_md(const std::string& name, const std::string& description = "d") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n# T\n";
}

Result<std::string> validate_error(const libfs::path& folder) {
  auto files = skill_validate(folder);
  if (files) return std::string("(valid, " + std::to_string(files->size()) + " files)");
  return std::unexpected(files.error());
}

TEST(SkillValidate, LimitsLinksAndOddEntries) {
  struct Case {
    std::string what;
    std::function<void(const TempDir&, const libfs::path&)> build;
    std::string expected;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"200 files, folders not counted",
       [](const TempDir& d, const libfs::path& s) {
         for (int i = 0; i < 199; ++i) d.write("s/sub" + std::to_string(i % 7) + "/f" + std::to_string(i), "x");
         (void)s;
       },
       ""},
      {"201 files",
       [](const TempDir& d, const libfs::path&) {
         for (int i = 0; i < 200; ++i) d.write("s/a/b/f" + std::to_string(i), "");
       },
       "Skill has too many files"},
      {"exactly 5 MiB",
       [](const TempDir& d, const libfs::path&) {
         d.write("s/big", std::string(skill_max_bytes - 100, 'b'));
         d.write("s/small", std::string(100 - skill_md("x").size(), 's'));
       },
       ""},
      {"one byte over 5 MiB",
       [](const TempDir& d, const libfs::path&) {
         d.write("s/big", std::string(skill_max_bytes - 100, 'b'));
         d.write("s/deep/small", std::string(101 - skill_md("x").size(), 's'));
       },
       "Skill is too large"},
      {"a link deep down",
       [](const TempDir& d, const libfs::path& s) {
         d.write("s/a/b/real", "r");
         libfs::create_symlink(s / "a/b/real", s / "a/b/link");
       },
       "Skill contains a symlink"},
      {"a link to a folder",
       [](const TempDir&, const libfs::path& s) { libfs::create_directory_symlink("/tmp", s / "t"); },
       "Skill contains a symlink"},
      {"a pipe", [](const TempDir&, const libfs::path& s) { ::mkfifo((s / "p").c_str(), 0600); }, "Invalid skill"},
      {".git skipped whatever it holds",
       [](const TempDir& d, const libfs::path& s) {
         d.write("s/x/.git/huge", std::string(skill_max_bytes + 1, 'g'));
         libfs::create_symlink("/etc/passwd", s / "x/.git/link");
       },
       ""},
      {"501 folders",
       [](const TempDir&, const libfs::path& s) {
         for (int i = 0; i < 500; ++i) libfs::create_directories(s / ("d" + std::to_string(i)));
       },
       "Skill has too many files"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const libfs::path skill = dir / "s";
    dir.write("s/SKILL.md", skill_md("x"));
    c.build(dir, skill);
    auto got = validate_error(skill);
    if (c.expected.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << (got ? "" : got.error());
    } else {
      EXPECT_EQ(got ? *got : got.error(), c.expected) << c.what;
    }
  }
  TempDir dir;
  dir.write("real/SKILL.md", skill_md("x"));
  libfs::create_directory_symlink(dir / "real", dir / "linked");
  EXPECT_EQ(skill_validate(dir / "linked").error(), "Skill contains a symlink");
  EXPECT_EQ(skill_validate(dir / "missing").error(), "Invalid skill");
  EXPECT_EQ(skill_validate(dir / "real/SKILL.md").error(), "Invalid skill");
  // A regular file named .git is an ordinary file.
  dir.write("real/.git", "gitdir: elsewhere");
  auto files = skill_validate(dir / "real");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 2u);
}

TEST(FrontMatter, TheFormsItReads) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"---\nname: a\ndescription: b c\n---\n", {{"a", "b c"}}},
      {"\xEF\xBB\xBF---\r\nname: a\r\ndescription: crlf\r\n---\r\nbody", {{"a", "crlf"}}},
      {"---   \nname:   \"quoted\"  \ndescription: 'single'\n---  \n", {{"quoted", "single"}}},
      {"---\nname: a\ndescription: >\n  folded over\n\n\tseveral lines\n---\n", {{"a", "folded over several lines"}}},
      {"---\nname: a\ndescription: | ignored here\n  literal\nother: x\n---\n", {{"a", "literal"}}},
      {"---\nname: \"a'\ndescription: \"\n---\n", {{"\"a'", "\""}}},
      {"---\nname: first\nname: later\n---\n", {{"later", ""}}},
      {"---\n name: indented\nname: a\nkey without colon\n---\n", {{"a", ""}}},
      {"---\nname: a\ndescription: no closing line\n", std::nullopt},
      {"---\ndescription: no name\n---\n", std::nullopt},
      {"--- x\nname: a\n---\n", std::nullopt},
      {"\nname: a\n---\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_front_matter(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->name, c.expected->first) << c.text;
      EXPECT_EQ(got->description, c.expected->second) << c.text;
    }
  }
}

TEST(ReadSkill, NamesAndTheTopFile) {
  struct Case {
    std::string file, content;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"SKILL.md", skill_md("a"), true},
      {"SKILL.md", skill_md(std::string(64, 'z')), true},
      {"SKILL.md", skill_md("ok-2-name"), true},
      {"SKILL.md", skill_md(std::string(65, 'z')), false},
      {"SKILL.md", skill_md("Upper"), false},
      {"SKILL.md", skill_md("under_score"), false},
      {"SKILL.md", skill_md(""), false},
      {"skill.md", skill_md("a"), false},
      {"sub/SKILL.md", skill_md("a"), false},
      {"SKILL.md", "---\nname: a\n---\n\xff\xfe", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("s/" + c.file, c.content);
    auto info = read_skill(dir / "s", "library");
    EXPECT_EQ(info.has_value(), c.valid) << c.file << " " << c.content;
    if (!c.valid && !info) {
      EXPECT_EQ(info.error(), "Invalid skill");
    }
  }
}

TEST(SkillHash, FollowsTheFilesNotTheirPlace) {
  TempDir dir;
  auto make = [&](const std::string& folder) {
    dir.write(folder + "/SKILL.md", skill_md("h", "the description"));
    dir.write(folder + "/scripts/run.sh", "#!/bin/sh\necho hi\n", 0755);
    return folder;
  };
  make("one");
  make("deeper/two");
  auto one = read_skill(dir / "one", "library");
  auto two = read_skill(dir / "deeper/two", "x");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->hash, two->hash);
  EXPECT_EQ(one->hash.size(), 64u);

  // Recomputed from the bytes: rel, NUL, the length as 8 big-endian bytes, the content.
  std::string fed;
  for (const auto& [rel, content] : std::vector<std::pair<std::string, std::string>>{
           {"SKILL.md", skill_md("h", "the description")}, {"scripts/run.sh", "#!/bin/sh\necho hi\n"}}) {
    fed += rel;
    fed.push_back('\0');
    for (int shift = 56; shift >= 0; shift -= 8) fed.push_back(static_cast<char>((content.size() >> shift) & 0xff));
    fed += content;
  }
  EXPECT_EQ(one->hash, crypto::sha256_hex(fed));

  libfs::create_directories(dir / "deeper/two/empty/folder");
  EXPECT_EQ(read_skill(dir / "deeper/two", "x")->hash, one->hash);
  dir.write("deeper/two/blank", "");
  std::string with_blank = read_skill(dir / "deeper/two", "x")->hash;
  EXPECT_NE(with_blank, one->hash);
  libfs::rename(dir / "deeper/two/blank", dir / "deeper/two/renamed");
  EXPECT_NE(read_skill(dir / "deeper/two", "x")->hash, with_blank);
  libfs::remove(dir / "deeper/two/renamed");
  dir.write("deeper/two/scripts/run.sh", "#!/bin/sh\necho ho\n", 0755);
  EXPECT_NE(read_skill(dir / "deeper/two", "x")->hash, one->hash);
}

TEST(ReplaceSkillFolder, SwapsInAWholeCopyWithModesAndNothingLeftOver) {
  TempDir dir;
  dir.write("src/SKILL.md", skill_md("tool"));
  dir.write("src/bin/run", "#!/bin/sh\n", 0750);
  dir.write("src/.git/config", "x");
  libfs::create_directories(dir / "src/empty");
  dir.write("root/tool/stale", "old");
  ASSERT_TRUE(replace_skill_folder(dir / "src", dir / "root", "tool"));
  EXPECT_FALSE(libfs::exists(dir / "root/tool/stale"));
  EXPECT_FALSE(libfs::exists(dir / "root/tool/.git"));
  EXPECT_FALSE(libfs::exists(dir / "root/tool/empty"));
  EXPECT_EQ(libfs::status(dir / "root/tool/bin/run").permissions() & libfs::perms::all, libfs::perms(0755));
  EXPECT_EQ(libfs::status(dir / "root/tool/SKILL.md").permissions() & libfs::perms::all, libfs::perms(0644));
  std::vector<std::string> names;
  for (const auto& e : libfs::directory_iterator(dir / "root")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"tool"});

  // A source that fails its checks leaves the old copy as it was.
  libfs::create_symlink("/etc/hostname", dir / "src/link");
  EXPECT_EQ(replace_skill_folder(dir / "src", dir / "root", "tool").error(), "Skill contains a symlink");
  EXPECT_TRUE(libfs::exists(dir / "root/tool/bin/run"));
}

TEST(InstallSkillFolder, CopiesUnderTheDeclaredNameAndReadsTheCopy) {
  TempDir dir;
  dir.write("import/folder-name/SKILL.md", skill_md("declared", "ghp_abcdefghijklmnopqrstuvwxyz0123456789 here"));
  auto info = install_skill_folder(dir / "data", dir / "import/folder-name");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->name, "declared");
  EXPECT_EQ(info->path, (dir / "data/skills/declared").string());
  EXPECT_EQ(info->source, "library");
  EXPECT_EQ(info->description.find("ghp_abcdefghij"), std::string::npos) << info->description;
  std::string json;
  write_skill_info_json(*info, json);
  EXPECT_TRUE(json.starts_with(R"({"name":"declared","description":)")) << json;
  EXPECT_NE(json.find(R"(,"source":"library","path":")"), std::string::npos) << json;
}

TEST(SkillInfoJson, TheRecordsBytes) {
  std::string out = "[";
  write_skill_info_json(SkillInfo{"tidy", "a \"quoted\" line\n", "/s/tidy", "ab12", "library"}, out);
  EXPECT_EQ(out, R"([{"name":"tidy","description":"a \"quoted\" line\n","source":"library","path":"/s/tidy",)"
                 R"("hash":"ab12"})");
}

TEST(BuiltinSkills, ElevenTextsThatReadAsTheirOwnSkills) {
  const std::vector<std::string> expected = {
      "systematic-debugging", "code-review-diff",       "release-checklist",    "web-scraping-at-scale",
      "seo-keyword-research", "seo-onpage-audit",       "cold-outreach-drafting", "crm-pipeline-hygiene",
      "server-ops-triage",    "safe-deploy",            "unslop-ui"};
  EXPECT_EQ(builtin_skill_names(), expected);
  EXPECT_FALSE(builtin_skill_text("Unslop-ui"));
  TempDir dir;
  ASSERT_TRUE(write_builtin_skills(dir / "cache/skills/pellakin-skills", expected));
  for (const auto& name : expected) {
    auto info = read_skill(dir / "cache/skills/pellakin-skills" / name, "library");
    ASSERT_TRUE(info) << name << ": " << info.error();
    EXPECT_EQ(info->name, name);
    EXPECT_TRUE(info->description.starts_with("Use when ")) << name;
    std::string text(*builtin_skill_text(name));
    std::size_t at = 0;
    for (const char* heading : {"\n# ", "\n## When to use\n", "\n## Steps\n", "\n## Checklist\n", "\n## When not to use\n"}) {
      std::size_t found = text.find(heading, at);
      EXPECT_NE(found, std::string::npos) << name << " " << heading;
      at = found;
    }
  }
  EXPECT_EQ(write_builtin_skills(dir / "t", {"no-such"}).error(), "Invalid skill");
  std::vector<std::string> left;
  for (const auto& e : libfs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"cache"});
}

}  // namespace
}  // namespace pellakin::memory
