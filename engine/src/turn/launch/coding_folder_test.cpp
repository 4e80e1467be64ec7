// The service's coding folder and its checks against real folders and links, and the snippet.
#include "engine/src/turn/launch/coding_folder.hpp"
#include "engine/src/turn/voice_preface.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/chat_engine.hpp"

namespace pellakin::turn {
namespace {

using pellakin::testing::ChatEngine;
namespace stdfs = std::filesystem;

void set_dev_folder(ChatEngine& e, const std::string& path) {
  Json list = Json::array({Json{{"id", "0a1b2c3d"}, {"path", path}}});
  e.exec("DELETE FROM settings WHERE key = 'connector.devFolders'");
  auto r = e.db().execute("INSERT INTO settings (key, value) VALUES ('connector.devFolders', ?1)", json::write(list));
  ASSERT_TRUE(r);
}

TEST(CodingFolder, NoneAFolderOrMovedThroughALink) {
  ChatEngine e;
  auto none = coding_folder(e.core());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  testing::TempDir dir;
  stdfs::create_directories(dir / "proj");
  std::string real = stdfs::canonical(dir / "proj").string();
  set_dev_folder(e, real);
  auto found = coding_folder(e.core());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::optional<std::string>(real));

  stdfs::create_directory_symlink(real, dir / "link");
  set_dev_folder(e, (dir / "link").string());
  auto moved = coding_folder(e.core());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), coding_folder_moved);

  // By id: the listed folder checked; an unknown id; a listed folder that is gone.
  set_dev_folder(e, real);
  EXPECT_EQ(dev_folder_path_checked(e.core(), "0a1b2c3d").value_or(""), real);
  EXPECT_EQ(dev_folder_path_checked(e.core(), "0A1B2C3D").error(),
            "That project folder is no longer on this computer's list. Add it again on the Dev page.");
  stdfs::remove(real);
  EXPECT_EQ(dev_folder_path_checked(e.core(), "0a1b2c3d").error(), "The folder does not exist or is not a folder.");
}

TEST(CodingFolder, RefusesRootHomeAndItsHiddenFolders) {
  testing::TempDir dir;
  stdfs::create_directories(dir / "home/.secret");
  stdfs::create_directories(dir / "home/work");
  stdfs::create_directories(dir / "data");
  std::string home = (dir / "home").string();
  for (const auto& bad : {std::string("/"), std::string("relative"), home, dir.path().string(),
                          (dir / "home/.secret").string(), (dir / "missing").string(), (dir / "data").string()}) {
    EXPECT_FALSE(validate_coding_folder(home, bad, dir / "data")) << bad;
  }
  EXPECT_TRUE(validate_coding_folder(home, (dir / "home/work").string(), dir / "data"));
}

TEST(CodingFolder, EachRefusalSaysWhy) {
  testing::TempDir dir;
  for (const char* sub : {"home/ann/Library/x", "home/ann/.config", "home/ann/code/.hidden", "data/inner", "project"}) {
    stdfs::create_directories(dir / sub);
  }
  const std::string home = (dir / "home/ann").string();
  const stdfs::path data = dir / "data";
  struct Case {
    std::string path;
    std::string want;  // empty: accepted
  };
  const std::string absolute = "The folder must be an absolute path.";
  const std::string system = "A system folder cannot be the coding folder.";
  const std::string disk = "A whole disk cannot be the coding folder. Choose a folder on it.";
  std::vector<Case> cases = {
      {"", absolute},
      {"relative/x", absolute},
      {std::string("/tmp/a\0b", 8), absolute},
      {(dir / "missing").string(), "The folder does not exist or is not a folder."},
      {"/", "The whole disk cannot be the coding folder."},
      {(dir / "home").string(),
       "The home folder, or a folder that holds it, cannot be the coding folder. Choose a folder inside it."},
      {home, "The home folder, or a folder that holds it, cannot be the coding folder. Choose a folder inside it."},
      {home + "/Library/x", "A folder inside Library cannot be the coding folder."},
      {home + "/.config", "A hidden folder of the home folder cannot be the coding folder."},
      {home + "/code/.hidden", ""},
      {data.string(), "The engine's own folder cannot be the coding folder."},
      {(data / "inner").string(), "The engine's own folder cannot be the coding folder."},
      {"/proc/self", system},
      {"/usr/lib", system},
      {"/etc", system},
      {(dir / "project").string(), ""},
  };
  for (const auto& c : cases) {
    auto got = validate_coding_folder(home, c.path, data);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.path << ": " << got.error();
    } else {
      EXPECT_EQ(got ? std::string("accepted") : got.error(), c.want) << c.path;
    }
  }
  // A folder that holds the data folder is refused too; the temporary folder itself stays usable.
  EXPECT_EQ(validate_coding_folder(home, (dir / "project").string(), dir / "project/data/engine").error(),
            "The engine's own folder cannot be the coding folder.");
  for (const char* mount : {"/mnt", "/media"}) {
    if (stdfs::is_directory(mount)) {
      EXPECT_EQ(validate_coding_folder(home, mount, data).error(), disk) << mount;
    }
  }
}

// Where a deploy program may not lie: the folders of every agent whose walled runs may write them
// (a sandboxed claude agent's, an agent-protocol agent's that asks first); an agent without walls
// adds none (its runs may write anywhere), nor one whose walls hold its folders read-only. Without
// the agents nothing is let through.
TEST(CodingFolder, TheDeployRootsHoldEveryWalledAgentsFolders) {
  ChatEngine e;
  testing::TempDir dir;
  for (const char* folder : {"walled", "extra", "open", "asks", "reads", "edits"})
    stdfs::create_directories(dir / folder);
  stdfs::create_directory_symlink(dir / "extra", dir / "extra-link");
  e.add_agent("walled", R"({"enabled":true,"sandbox":true})");
  e.add_agent("open", R"({"enabled":true,"sandbox":false})");
  e.exec_args("UPDATE agents SET access = 'edit', workspace = ?2, extra_dirs = ?3 WHERE id = ?1", "walled",
              (dir / "walled").string(), json::write(Json::array({(dir / "extra-link").string()})));
  e.exec_args("UPDATE agents SET access = 'edit', workspace = ?2 WHERE id = ?1", "open", (dir / "open").string());
  for (const auto& [id, access] : {std::pair{"asks", "ask"}, {"reads", "readonly"}, {"edits", "edit"}}) {
    e.add_agent(id);
    e.exec_args("UPDATE agents SET provider = 'copilot', access = ?2, workspace = ?3 WHERE id = ?1", id, access,
                (dir / id).string());
  }
  const auto roots = agent_writable_roots(e.core());
  ASSERT_TRUE(roots) << roots.error();
  const std::string real = stdfs::canonical(dir.path()).string();
  EXPECT_THAT(*roots, ::testing::IsSupersetOf({real + "/walled", real + "/extra", real + "/asks"}));
  for (const char* free : {"/open", "/reads", "/edits"})
    EXPECT_THAT(*roots, ::testing::Not(::testing::Contains(real + free)));

  e.exec("ALTER TABLE agents RENAME TO agents_away");
  const auto unread = agent_writable_roots(e.core());
  ASSERT_FALSE(unread);
  EXPECT_THAT(unread.error(), ::testing::StartsWith("The agents could not be read ("));
}

TEST(TurnUtilities, SnippetIsOneRedactedLineOfAtMost160) {
  EXPECT_EQ(voice_exchange_text("  a\n\t b  c "), "a b c");
  std::string exact(160, 'x');
  EXPECT_EQ(voice_exchange_text(exact), exact);
  EXPECT_EQ(voice_exchange_text(exact + "y"), std::string(159, 'x') + "\u2026");

  ChatEngine e;
  auto missing = run_git(e.core(), "/nonexistent/git", {"status"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), ::testing::StartsWith("git could not start: "));
  auto roots = agent_writable_roots(e.core());
  ASSERT_TRUE(roots) << roots.error();
  ASSERT_GE(roots->size(), 4u);
  EXPECT_EQ((*roots)[0], stdfs::canonical(e.core().data_dir).string());
  EXPECT_EQ((*roots)[3], "/tmp");
}

}  // namespace
}  // namespace pellakin::turn
