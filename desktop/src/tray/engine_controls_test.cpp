#include "desktop/src/tray/engine_controls.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/testing/stub_shell.hpp"

namespace pellakin::desktop {
namespace {

TEST(ComputerAccessStep, TheLevelInForceSwitchesOffALowerOneLowersAHigherOneAsks) {
  using K = AccessStep::Kind;
  struct Case {
    int chosen, current;
    AccessStep want;
  };
  const Case cases[] = {
      {1, 1, {K::set_now, 0}}, {2, 1, {K::ask, 2}}, {1, 2, {K::set_now, 1}}, {2, 2, {K::set_now, 0}},
      {1, 0, {K::ask, 1}},     {2, 0, {K::ask, 2}}, {1, 3, {K::nothing, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(computer_access_step(c.chosen, c.current), c.want) << c.chosen << " over " << c.current;
}

// Dialogs answered from a list, in order; what was shown is kept.
class DialogShell : public testing::StubShell {
 public:
  bool tray_icon_shown() override { return panel; }
  bool panel = true;
  void show_message_dialog(const MessageDialog& dialog, std::function<void(std::optional<size_t>)> done) override {
    std::optional<size_t> pressed;
    {
      std::lock_guard lock(mutex);
      shown.push_back(dialog);
      std::string answer = answers.empty() ? "" : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      for (size_t i = 0; i < dialog.buttons.size(); ++i)
        if (dialog.buttons[i] == answer) pressed = i;
    }
    done(pressed);
  }
  std::mutex mutex;
  std::vector<std::string> answers;
  std::vector<MessageDialog> shown;
};

TEST(ConsentDialogs, AllowedWithoutARunningEngineSaysTheSettingWasNotChanged) {
  auto supervisor = std::make_shared<runner::EngineSupervisor>(runner::SupervisorSettings{}, runner::Prefs{});
  DialogShell shell;
  shell.answers = {"Allow whole computer", "OK"};
  g_computer_access_dialog_open = true;
  computer_access_dialog(shell, supervisor, 1);
  ASSERT_EQ(shell.shown.size(), 2u);
  EXPECT_EQ(shell.shown[0].title, "Let agents use this whole computer?");
  EXPECT_EQ(shell.shown[0].buttons, (std::vector<std::string>{"Cancel", "Allow whole computer"}));
  // Four paragraphs, one empty line between them.
  EXPECT_TRUE(shell.shown[0].text.starts_with("Your agents will be able to read and change files anywhere"));
  EXPECT_TRUE(shell.shown[0].text.ends_with("click Cancel.\n\nYou can switch this off here at any time."));
  EXPECT_EQ(shell.shown[1].title, "The setting was not changed");
  EXPECT_EQ(shell.shown[1].text,
            "Agents are not running on this computer right now. Start them from the tray icon, then try again.");
  EXPECT_FALSE(g_computer_access_dialog_open);

  // Cancelled: nothing sent, nothing more shown.
  DialogShell cancelled;
  cancelled.answers = {"Cancel"};
  g_computer_use_dialog_open = true;
  computer_use_consent_dialog(cancelled, supervisor);
  ASSERT_EQ(cancelled.shown.size(), 1u);
  EXPECT_EQ(cancelled.shown[0].title, "Let Corvessa assistants use this computer?");
  EXPECT_EQ(cancelled.shown[0].buttons.back(), "Allow");
  EXPECT_FALSE(g_computer_use_dialog_open);

  DialogShell full;
  full.answers = {"Allow full access", "OK"};
  computer_access_dialog(full, supervisor, 2);
  ASSERT_EQ(full.shown.size(), 2u);
  EXPECT_EQ(full.shown[0].title, "Give Dev full access to this computer?");

  // While no panel shows the icon, the agents' rows are in the main window's own menu.
  DialogShell no_panel;
  no_panel.panel = false;
  no_panel.answers = {"Allow", "OK"};
  g_computer_use_dialog_open = true;
  computer_use_consent_dialog(no_panel, supervisor);
  ASSERT_EQ(no_panel.shown.size(), 2u);
  EXPECT_NE(no_panel.shown[0].text.find("While one is working you see it in the Corvessa menu of the main window and "
                                        "in a small window at the top of the screen, and you can stop it at once "
                                        "from that menu."),
            std::string::npos)
      << no_panel.shown[0].text;
  EXPECT_EQ(no_panel.shown[1].text,
            "Agents are not running on this computer right now. Start them from the Corvessa menu of the main window, then "
            "try again.");
}

}  // namespace
}  // namespace pellakin::desktop
