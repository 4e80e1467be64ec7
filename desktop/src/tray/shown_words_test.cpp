// The texts the desktop shows a person in its own tray menu, dialogs and notices, and the texts
// the hub answers the pages, speak of this computer, its tray icon, its settings and its file
// manager, never of a Mac, a menu bar, System Settings or Finder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "base/regex/regex.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/platform/audio/audio_input.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/tray/computer_indicator.hpp"
#include "desktop/src/tray/engine_controls.hpp"
#include "desktop/src/tray/tray_menu.hpp"
#include "desktop/src/voice/recorder.hpp"
#include "desktop/src/window/recording_confirm.hpp"
#include "desktop/testing/scripted_app.hpp"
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
    const MessageDialog dialog = confirm_dialog(subject, "the tray icon");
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

// Every text written in the program's sources, by file and line: what a command answers a page
// comes from one of them. Comments and log lines are no answer.
struct SourceText {
  std::string where;
  std::string text;
};
std::vector<SourceText> program_texts() {
  namespace stdfs = std::filesystem;
  const auto root = testing::source_path(__FILE__).parent_path().parent_path();
  const auto literal = Regex::fixed(R"re("((?:[^"\\\n]|\\.)*)")re");
  std::vector<SourceText> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const auto& path = entry.path();
    const auto name = path.filename().string();
    if (!entry.is_regular_file() || name.ends_with("_test.cpp") || name.ends_with("_test.hpp") ||
        (path.extension() != ".cpp" && path.extension() != ".hpp"))
      continue;
    std::istringstream lines(pellakin::testing::read_file(path));
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
      ++number;
      const auto code = line.substr(0, std::min(line.find("// "), line.size()));
      if (code.find_first_not_of(' ') == std::string::npos || code.find("log::") != std::string::npos) continue;
      for (const auto& m : literal.find_all(code))
        out.push_back({stdfs::relative(path, root).string() + ":" + std::to_string(number), std::string(m.group(code, 1))});
    }
  }
  return out;
}

TEST(ShownWords, TheHubsAnswersSayThisComputerItsSettingsAndItsFileManager) {
  const auto mac_words = Regex::fixed(R"(\bMac\b|\bmacOS\b|\bFinder\b|(?i:menu bar|system settings))");
  // Kept as they are: the consent sentences, stored texts the user reads aloud, as the service
  // keeps them; the user agent the service's pages see; a Mac app's bundle id.
  const std::string_view kept[] = {"Corvessa makes a copy of it on this Mac", "Corvessa en fasse une copie sur ce Mac",
                                   "(Macintosh; Intel Mac OS X", "com.readdle.smartemail-Mac"};
  const auto texts = program_texts();
  ASSERT_GT(texts.size(), 2000u);
  for (const auto& [where, text] : texts) {
    if (std::ranges::any_of(kept, [&](std::string_view k) { return text.find(k) != std::string::npos; })) continue;
    EXPECT_FALSE(mac_words.is_match(text)) << where << ": " << text;
  }
  // The scan reaches the answers that used to name the Mac, its settings and its Finder.
  const auto has = [&](std::string_view part) {
    return std::ranges::any_of(texts, [&](const SourceText& t) { return t.text.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("that video is no longer on this computer"));
  EXPECT_TRUE(has("This computer only speaks in your own voice."));
  EXPECT_TRUE(has("could not open the file manager ({})"));
  EXPECT_TRUE(has("Allow screen recording in your desktop's settings"));
}

}  // namespace
}  // namespace pellakin::desktop
