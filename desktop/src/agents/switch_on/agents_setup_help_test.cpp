#include "desktop/src/agents/switch_on/agents_setup_help.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/agents/switch_on/agents_host.hpp"
#include "desktop/testing/stub_shell.hpp"

namespace pellakin::desktop {
namespace {

class HelpShell : public testing::StubShell {
 public:
  Status open_external(const std::string& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    return {};
  }
  Status notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex);
    notes.push_back(title + " / " + body);
    return {};
  }
  size_t note_count() {
    std::lock_guard lock(mutex);
    return notes.size();
  }
  std::mutex mutex;
  std::vector<std::string> opened, notes;
};

TEST(AgentsSetupHelp, TheSetupPageOrTheSignInScriptAndWithoutATerminalTheNotification) {
  pellakin::testing::TempDir temp;
  HelpShell shell;
  auto host = std::make_shared<AgentsHost>();
  host->data_dir = temp.path();
  shell.managed().manage(host, "AgentsHost");

  agents_setup_help_for(shell, 3);
  agents_setup_help_for(shell, 1);
  EXPECT_EQ(shell.opened, std::vector<std::string>{kClaudeCodeSetupPage});

  // Not signed in: the script is written (again each time); no terminal program here, so the
  // owner is told to run it by hand.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", temp.path().c_str(), 1);
  agents_setup_help_for(shell, 2);
  const auto script = temp.path() / "Sign in to Claude Code.command";
  EXPECT_EQ(pellakin::testing::read_file(script), "#!/bin/sh\nexec claude\n");
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return shell.note_count() == 1; }));
  EXPECT_EQ(shell.notes[0], "Sign in to Claude Code / Open a terminal and run: claude");

  // A data folder that cannot be written: no terminal, the same notification.
  host->data_dir = temp.path() / "missing" / "deeper";
  ASSERT_TRUE(fs::write_file_atomic(temp.path() / "missing", "a file"));
  agents_setup_help_for(shell, 2);
  EXPECT_EQ(shell.note_count(), 2u);
  ::setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
}  // namespace pellakin::desktop
