// The texts the desktop shows a person in its own tray menu, dialogs and notices speak of this
// computer and its tray icon, never of a Mac, a menu bar or System Settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/regex/regex.hpp"
#include "desktop/src/platform/audio/audio_input.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/tray/computer_indicator.hpp"
#include "desktop/src/tray/engine_controls.hpp"
#include "desktop/src/tray/tray_menu.hpp"
#include "desktop/src/voice/recorder.hpp"
#include "desktop/src/window/recording_confirm.hpp"
#include "desktop/testing/stub_shell.hpp"

namespace pellakin::desktop {
namespace {

// Every dialog is answered with its last button, so the warning that follows an agreement shows too.
class AgreeingShell : public testing::StubShell {
 public:
  void show_message_dialog(const MessageDialog& dialog, std::function<void(std::optional<size_t>)> done) override {
    {
      std::lock_guard lock(mutex);
      texts.push_back(dialog.title);
      texts.push_back(dialog.text);
      for (const auto& button : dialog.buttons) texts.push_back(button);
    }
    done(dialog.buttons.empty() ? std::nullopt : std::optional<size_t>(dialog.buttons.size() - 1));
  }
  std::mutex mutex;
  std::vector<std::string> texts;
};

std::vector<std::string> shown_texts() {
  std::vector<std::string> texts;
  TrayAgents agents{.status_text = "Agents: running",
                    .toggle_label = "Pause agents",
                    .keep_awake = true,
                    .help = AgentsHelp::install,
                    .dev_folder = std::string("web"),
                    .deploy_offered = true,
                    .computer_access = TrayComputerAccess::full,
                    .computer_use = TrayComputerUse::on,
                    .needs_accessibility = true,
                    .needs_screen_recording = true,
                    .stop_offered = true};
  for (auto recording : {TrayMenuFacts::Recording::running, TrayMenuFacts::Recording::paused})
    for (const auto& row : tray_menu_rows(agents, {recording, "0.9.0", true})) texts.push_back(row.text);

  texts.push_back(computer_tray_line("Dev"));
  for (const ConfirmSubject& subject :
       {ConfirmSubject{ScreenRecordingSubject{RecordingSourceKind::display, true, true, true}},
        ConfirmSubject{VoiceSampleSubject{40, "English"}}}) {
    const MessageDialog dialog = confirm_dialog(subject);
    texts.push_back(dialog.title);
    texts.push_back(dialog.text);
  }
  for (auto kind : {AudioErrorKind::busy, AudioErrorKind::not_available, AudioErrorKind::permission_denied})
    texts.push_back(voice::microphone_error_text({kind, ""}));

  // No engine runs: each agreement is followed by the "not changed" warning.
  auto supervisor = std::make_shared<runner::EngineSupervisor>(runner::SupervisorSettings{}, runner::Prefs{});
  AgreeingShell shell;
  computer_use_consent_dialog(shell, supervisor);
  computer_access_dialog(shell, supervisor, 1);
  computer_access_dialog(shell, supervisor, 2);
  texts.insert(texts.end(), shell.texts.begin(), shell.texts.end());
  return texts;
}

TEST(ShownWords, TrayMenuDialogsAndNoticesSayThisComputerAndTrayIcon) {
  const auto mac_words = Regex::compile(R"(\bMac\b|\bmacOS\b|(?i:menu bar|system settings|option\+))");
  ASSERT_TRUE(mac_words) << mac_words.error();
  const auto texts = shown_texts();
  ASSERT_GT(texts.size(), 30u);
  for (const auto& text : texts) EXPECT_FALSE(mac_words->is_match(text)) << text;
  // The scan reaches the texts that used to name the Mac.
  const auto has = [&](std::string_view part) {
    return std::ranges::any_of(texts, [&](const std::string& t) { return t.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("Let assistants use this computer"));
  EXPECT_TRUE(has("from the tray icon or with Ctrl+Alt+R"));
  EXPECT_TRUE(has("Settings, Privacy, Microphone"));
  EXPECT_TRUE(has("your desktop's keyring"));
}

}  // namespace
}  // namespace pellakin::desktop
