#include "desktop/src/app/dev_folder_picker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/testing/stub_shell.hpp"

namespace pellakin::desktop {
namespace {

namespace stdfs = std::filesystem;
using R = DevFolderRefusal;

TEST(DevFolderCheck, TheWholeDiskTheHomeItsSettingsAndTheSystemAreRefused) {
  pellakin::testing::TempDir temp;
  const auto home = temp.path() / "home/user";
  const auto data = home / ".local/share/app.corvessa.desktop";
  for (auto p : {temp.path() / "work", home / "projects/site", home / "Library/Caches", home / "library", home / ".config", data})
    stdfs::create_directories(p);
  stdfs::create_directory_symlink(home / "Library/Caches", home / "caches-link");
  stdfs::create_directories(home / "gone");
  stdfs::remove(home / "gone");
  struct Case {
    stdfs::path chosen;
    std::optional<R> want;
  };
  const Case cases[] = {
      {home, R::Home},
      {temp.path() / "home", R::Home},
      {home / "projects/site", std::nullopt},
      {home / "projects/../projects", std::nullopt},
      {home / "Library/Caches", R::Library},
      {home / "library", R::Library},
      {home / "caches-link", R::Library},  // the canonical path is what counts
      {home / ".config", R::Hidden},
      {home / ".local", R::AppData},  // holds the data folder: before the hidden rule
      {data, R::AppData},
      {home / "gone", R::NotAFolder},
      {"/", R::WholeDisk},
      {"/usr/bin", R::System},
      {"/etc", R::System},
      {temp.path() / "work", std::nullopt},
      {temp.path(), R::Home},  // it holds the home folder
  };
  for (const auto& c : cases) EXPECT_EQ(dev_folder_refusal(c.chosen, home, data), c.want) << c.chosen;
  EXPECT_STREQ(dev_folder_refusal_text(R::Home),
               "Dev cannot work in your whole home folder. Choose one folder inside it, like a project folder.");
}

TEST(DevFolderCheck, ProgramFoldersOtherHomesAndDisksOfThisSystemAreRefused) {
  pellakin::testing::TempDir temp;
  const auto home = temp.path() / "me";
  const auto data = home / ".local/share/app.corvessa.desktop";
  for (auto p : {home / "LIBRARY/x", home / ".config", home / ".ssh/keys", home / ".local/bin", home / "Projects/app",
                 home / "Projects/tools/bin", temp.path() / "other/code", data})
    stdfs::create_directories(p);
  stdfs::create_directory_symlink(home / ".ssh/keys", home / "keys-link");
  DevFolderSurroundings around{{home / ".local/bin", home / "Projects/tools/bin", "/usr/local/bin"}, {temp.path() / "other"}};
  struct Case {
    stdfs::path chosen;
    std::optional<R> want;
  };
  const Case on_disk[] = {
      {home, R::Home},
      {home / "LIBRARY/x", R::Library},
      {home / ".config", R::Hidden},
      {home / "keys-link", R::Hidden},
      {"/", R::WholeDisk},
      {data, R::AppData},
      {home / ".local/bin", R::System},        // the engine finds its programs there
      {home / "Projects", R::System},          // it holds one of those folders
      {temp.path() / "other/code", R::System},  // another account's home
      {home / "Projects/app", std::nullopt},
  };
  for (const auto& c : on_disk) EXPECT_EQ(dev_folder_refusal(c.chosen, home, data, around), c.want) << c.chosen;
  // Folders this machine need not have, already resolved.
  const Case resolved[] = {
      {"/home", R::Home},          {"/usr/local/src", R::System}, {"/opt/homebrew/x", R::System},
      {"/opt/local", R::System},   {"/srv/site", R::System},      {"/media/u/disk", R::WholeDisk},
      {"/mnt/disk", R::WholeDisk}, {"/media/u/disk/site", std::nullopt}, {"/opt/project", std::nullopt},
  };
  for (const auto& c : resolved) EXPECT_EQ(classify_dev_folder(c.chosen, home, data, around), c.want) << c.chosen;
  // The engine's PATH reaches the home's own program folder.
  auto found = dev_folder_surroundings().program_folders;
  const char* real_home = std::getenv("HOME");
  ASSERT_TRUE(real_home);
  EXPECT_NE(std::find(found.begin(), found.end(), stdfs::path(real_home) / ".local/bin"), found.end());
}

// Every dialog answered with the next answer; message dialogs by their button text.
class PickerShell : public testing::StubShell {
 public:
  bool tray_icon_shown() override { return true; }
  void choose_folder(const std::string& title, const std::string& folder,
                     std::function<void(std::optional<std::string>)> done) override {
    std::optional<std::string> answer;
    {
      std::lock_guard lock(mutex);
      shown.push_back(title + " @ " + folder);
      answer = folder_answer;
    }
    done(answer);
  }
  void show_message_dialog(const MessageDialog& dialog, std::function<void(std::optional<size_t>)> done) override {
    {
      std::lock_guard lock(mutex);
      shown.push_back(dialog.title + ": " + dialog.text);
    }
    done(0);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return shown;
  }
  std::mutex mutex;
  std::optional<std::string> folder_answer;
  std::vector<std::string> shown;
};

TEST(DevFolderPicker, ARefusedFolderIsExplainedAndAnAcceptedOneNeedsARunningEngine) {
  const char* home_env = std::getenv("HOME");
  ASSERT_TRUE(home_env && *home_env == '/');
  const std::string home = stdfs::canonical(home_env).string();
  pellakin::testing::TempDir temp;
  PickerShell shell;
  shell.managed().manage(std::make_shared<runner::EngineSupervisor>(runner::SupervisorSettings{}, runner::Prefs{}),
                         "EngineSupervisor");
  shell.folder_answer = home;
  open_dev_folder_picker(shell, false);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return shell.seen().size() == 2 && !g_dev_folder_picker_open; }));
  EXPECT_EQ(shell.seen()[0], "Add a project folder for Dev @ " + std::string(home_env));
  EXPECT_EQ(shell.seen()[1], std::string("This folder cannot be used: ") + dev_folder_refusal_text(R::Home));

  PickerShell asked;
  asked.managed().manage(std::make_shared<runner::EngineSupervisor>(runner::SupervisorSettings{}, runner::Prefs{}),
                         "EngineSupervisor");
  asked.folder_answer = temp.path().string();
  open_dev_folder_picker(asked, true);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return asked.seen().size() == 2 && !g_dev_folder_picker_open; }));
  EXPECT_TRUE(asked.seen()[0].starts_with("Corvessa asks: add a project folder for Dev @ "));
  EXPECT_EQ(asked.seen()[1],
            "The folder was not set: Agents are not running on this computer right now. Start them from the tray "
            "icon, then choose the folder again.");

  // While a chooser shows, a second request is dropped.
  g_dev_folder_picker_open = true;
  PickerShell dropped;
  dropped.managed().manage(std::make_shared<runner::EngineSupervisor>(runner::SupervisorSettings{}, runner::Prefs{}),
                           "EngineSupervisor");
  open_dev_folder_picker(dropped, false);
  EXPECT_TRUE(dropped.seen().empty());
  g_dev_folder_picker_open = false;
}

}  // namespace
}  // namespace pellakin::desktop
