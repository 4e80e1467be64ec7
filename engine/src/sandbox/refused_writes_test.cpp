#include "engine/src/sandbox/refused_writes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::sandbox {
namespace {

void git_in(const std::string& folder, const std::vector<std::string>& args) {
  auto ran = process::run(process::Command("git").arg("-C").arg(folder).args(args));
  ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error());
}

std::string record(char kind, const std::string& path, const std::string& content = {}) {
  return std::string(1, kind) + " " + std::to_string(path.size()) + " " + std::to_string(content.size()) + "\n" + path +
         content;
}

// Whole records are read, in order, and the journal is left empty; a record cut short ends it.
TEST(RefusedWrites, TheJournalsWholeRecordsAreTakenAndItIsEmptied) {
  testing::TempDir t;
  const std::string journal = (t.path() / "refused.log").string();
  const std::string odd = "/w/a b\nc";
  std::ofstream(journal) << record('W', "/h/.bashrc") << record('R', odd, "[core]\n\tx = 1\n") << "N 9 0\n/h/n";
  EXPECT_EQ(take_refusals(journal), (std::vector<Refusal>{{'W', "/h/.bashrc", ""}, {'R', odd, "[core]\n\tx = 1\n"}}));
  EXPECT_EQ(std::filesystem::file_size(journal), 0u);
  EXPECT_TRUE(take_refusals(journal).empty());
  EXPECT_TRUE(take_refusals((t.path() / "none.log").string()).empty());
}

// A held configuration's try is told once per key and value it sets or drops, with the command
// that does it; the files of a home that is a root are named with why; nothing of a home that no
// root holds, nor a configuration file outside a git folder.
TEST(RefusedWrites, NoticesNameTheKeysTriedAndTheHomesFiles) {
  testing::TempDir t;
  const std::string home = t.path().string(), ws = home + "/app";
  std::filesystem::create_directories(ws);
  git_in(ws, {"init", "-q"});
  git_in(ws, {"config", "user.name", "Owner"});
  const std::string config = ws + "/.git/config";
  // husky's install: one key set; a removed key, and one set twice, told once.
  std::string tried;
  {
    std::ifstream in(config);
    tried.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string with_husky = tried.substr(0, tried.find("[user]")) + "[core]\n\thooksPath = .husky/_\n";
  const std::vector<Refusal> refusals = {
      {'R', config, with_husky},
      {'R', config, with_husky},
      {'W', home + "/.bashrc", ""},
      {'N', home + "/notes.txt", ""},
      {'N', home + "/.claude/settings.json", ""},
      {'W', "/etc/passwd", ""},
      {'R', home + "/config", "[core]\n\tx = 1\n"},
  };
  const std::string set = "This run tried to set core.hookspath to .husky/_ in " + config +
                          ", which the sandbox keeps as you left it, so it is not set; if you want it, run `git config "
                          "core.hookspath .husky/_` in " + ws + " yourself.";
  const std::string removed = "This run tried to remove user.name from " + config +
                              ", which the sandbox keeps as you left it, so it is still set; if you want it removed, run "
                              "`git config --unset-all user.name` in " + ws + " yourself.";
  const std::string files = "The sandbox kept these files of your home as they were, so this run did not change them: " +
                            home + "/.bashrc (a file your shell, git or other tools read or run as you), " + home +
                            "/notes.txt (a new file at the home's top, where a run may make none, since a start file "
                            "your shell runs could be made there), " + home +
                            "/config (a file the sandbox holds); change them yourself if you want these changes.";
  EXPECT_EQ(refusal_notices(refusals, {home, {home}}), (std::vector<std::string>{set, removed, files}));
  EXPECT_EQ(refusal_notices(refusals, {home, {ws}}), (std::vector<std::string>{set, removed}));
}

}  // namespace
}  // namespace pellakin::sandbox
