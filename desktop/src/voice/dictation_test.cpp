// Dictation in the program on its GTK shell, in a desktop session of its own: Ctrl+Alt+D held
// with xdotool while a private microphone hears a tone, the stand-in recogniser's words typed or
// pasted into another program's GTK window, and the X clipboard read with xclip meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/speech/model_fixture_test.hpp"
#include "desktop/src/speech/speech_models.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/private_pulse.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::eventually;
using pellakin::testing::TempDir;
namespace sfs = std::filesystem;

const std::string kTestingDir = (sfs::path(__FILE__).parent_path() / "../../testing").string();
constexpr const char* kNeedsAccessibility = "Dictation needs Accessibility. Use Grant Accessibility in the tray.";

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The complete lines of a file of one JSON text a line, parsed (a line that is not JSON is a
// discarded value); none when the file is missing.
std::vector<nlohmann::json> json_lines(const sfs::path& file) {
  std::vector<nlohmann::json> out;
  auto text = fs::read_file(file).value_or("");
  for (size_t at = 0, eol; (eol = text.find('\n', at)) != std::string::npos; at = eol + 1)
    out.push_back(nlohmann::json::parse(text.substr(at, eol - at), nullptr, false));
  return out;
}

// A desktop with the program, a window of another program to type into, a notification service
// and a microphone the test feeds.
class DictationDesk {
 public:
  // `before_start` runs in the session before the program is started.
  explicit DictationDesk(bool paste, std::vector<std::pair<std::string, std::string>> env = {},
                         const std::function<void(DictationDesk&)>& before_start = {})
      : paste_(paste) {
    if (!session.error().empty() || !pulse.ok()) return;
    hear("  hello\nworld  ");
    start_notifications();
    if (before_start) before_start(*this);
    start_program(std::move(env));
  }
  ~DictationDesk() {
    if (program_) {
      ::kill(program_->pid(), SIGTERM);
      (void)program_->wait();
    }
  }
  std::string error() const {
    if (!session.error().empty()) return session.error();
    if (!pulse.ok()) return pulse.error();
    return error_;
  }

  // What the stand-in recogniser answers from the next dictation on.
  void hear(const std::string& text) {
    const nlohmann::json script = {{"pieces", {{{"text", text}}}}, {"log", (home / "speech.log").string()}};
    ASSERT_TRUE(fs::write_file_atomic(home / "speech.json", script.dump()));
  }
  // Recognitions run so far.
  size_t recognitions() const {
    auto log = fs::read_file(home / "speech.log").value_or("");
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // The status as the tray's `voice_status` would answer it now.
  nlohmann::json status() const {
    auto text = fs::read_file(home / "voice-status.json");
    if (!text) return nlohmann::json::object();
    return nlohmann::json::parse(*text, nullptr, false);
  }
  bool status_becomes(const std::function<bool(const nlohmann::json&)>& wanted) const {
    for (int round = 0; round < 3; ++round)
      if (eventually([&] { return wanted(status()); })) return true;
    return false;
  }

  // The window of another program, in front with the keyboard focus.
  bool open_target() {
    process::Command cmd("/usr/bin/python3");
    cmd.arg(kTestingDir + "/text_entry_window.py").arg((home / "entry.txt").string());
    session.apply(cmd);
    cmd.std_in(process::Stdio::pipe).std_out(process::Stdio::null).std_err(process::Stdio::null);
    auto child = cmd.spawn();
    if (!child) return false;
    target_ = std::move(*child);
    std::string window;
    if (!eventually([&] {
          window = trimmed(session.output({"xdotool", "search", "--onlyvisible", "--name", "^Dictation target$"}));
          return !window.empty();
        }))
      return false;
    (void)session.output({"xdotool", "windowactivate", "--sync", window});
    return eventually([&] { return trimmed(session.output({"xdotool", "getactivewindow"})) == window; });
  }
  std::string entry() const { return fs::read_file(home / "entry.txt").value_or("(no entry)"); }
  // What the clipboard held each time the window pasted, in order.
  nlohmann::json pastes() const { return json_lines(home / "entry.txt.pastes"); }
  void clear_entry() {
    (void)!::write(target_->stdin_pipe().get(), "clear\n", 6);
    EXPECT_TRUE(eventually([&] { return entry().empty(); }));
  }

  // Hold Ctrl+Alt+D while the microphone hears `seconds` of a tone, then let go. The status
  // seen while it recorded.
  nlohmann::json dictate(double seconds) {
    (void)session.output({"xdotool", "keydown", "ctrl+alt+d"});
    nlohmann::json recording;
    EXPECT_TRUE(status_becomes([&](const nlohmann::json& s) {
      recording = s;
      return s.value("phase", "") == "recording";
    })) << recording.dump();
    std::vector<int16_t> tone(static_cast<size_t>(seconds * 48000) * 2);
    for (size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i / 2) / 48000.0));
    EXPECT_TRUE(pulse.write_frames(tone));
    (void)session.output({"xdotool", "keyup", "ctrl+alt+d"});
    return recording;
  }
  bool idle_again() const {
    return status_becomes([](const nlohmann::json& s) { return s.value("phase", "") == "idle"; });
  }

  // The notifications shown so far, one {"title","body"} each.
  std::vector<nlohmann::json> notifications() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : json_lines(home / "notifications.jsonl"))
      out.push_back({{"title", line.value("title", "")}, {"body", line.value("body", "")}});
    return out;
  }

  // The X clipboard's text, empty when it holds none.
  std::string clipboard() const { return session.output({"xclip", "-o", "-selection", "clipboard"}); }
  // The clipboard's owner offers these kinds of data (none without an owner).
  std::string clipboard_targets() const {
    return session.output({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"});
  }
  // Another program puts `file` on the clipboard as `type` (xclip stays to serve it).
  void put_on_clipboard(const sfs::path& file, const std::string& type) {
    process::Command cmd("xclip");
    cmd.args({"-selection", "clipboard", "-t", type, "-i", file.string()});
    session.apply(cmd);
    cmd.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
    auto child = cmd.spawn();
    ASSERT_TRUE(child) << child.error();
    child->detach();  // its server half stays until the clipboard passes to another program
  }

  TempDir home;
  testing::DesktopSession session{home.path()};
  testing::PrivatePulse pulse{48000, 2};
  sfs::path log_file() const { return home / ".local/state/app.corvessa.desktop/desktop.log"; }

 private:
  void start_notifications() {
    process::Command fake("/usr/bin/python3");
    fake.arg(kTestingDir + "/fake_notifications.py").arg((home / "notifications.jsonl").string());
    session.apply(fake);
    fake.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
    auto child = fake.spawn();
    if (!child) {
      error_ = child.error();
      return;
    }
    notifications_ = std::move(*child);
    char ready[6] = {};
    if (::read(notifications_->stdout_pipe().get(), ready, 5) != 5) error_ = "the notification service did not start";
  }

  void start_program(std::vector<std::pair<std::string, std::string>> env) {
    const auto data = home / ".local/share/app.corvessa.desktop";
    // The press checks the model's bytes: a sound stand-in, named by the test catalogue.
    const auto catalogue = speech::write_stand_in_model(data, *speech::find_speech_model("whisper-base"));
    const nlohmann::json settings = {
        {"model", "whisper-base"}, {"language", "auto"}, {"dictation", true}, {"dictation_paste", paste_}};
    if (!fs::write_file_atomic(data / "voice_settings.json", settings.dump())) error_ = "no settings";
    process::Command cmd(testing::desktop_bin_dir() + "/corvessa-gtk-test");
    cmd.args({"--hidden", "--voice-status-file", (home / "voice-status.json").string()});
    session.apply(cmd);
    pulse.apply(cmd);
    cmd.env("HOME", home.path().string()).env_remove("XDG_DATA_HOME").env_remove("XDG_STATE_HOME").env_remove("XDG_CONFIG_HOME");
    cmd.env("CORVESSA_SERVICE_URL", "http://127.0.0.1:9");
    cmd.env("CORVESSA_SPEECH_LIBS", testing::desktop_bin_dir() + "/tests/fakes/speech");
    cmd.env("CORVESSA_FAKE_SPEECH", "@" + (home / "speech.json").string());
    cmd.env("CORVESSA_SPEECH_MODEL_CATALOGUE", catalogue).env("CORVESSA_MODEL_HUB_URL", speech::kStandInModelHub);
    // Xvfb has no GPU; the sanitiser's leak report would fault GTK's caches at exit.
    cmd.env("WEBKIT_DISABLE_COMPOSITING_MODE", "1").env("ASAN_OPTIONS", "detect_leaks=0");
    for (auto& [key, value] : env) cmd.env(key, value);
    cmd.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
    auto child = cmd.spawn();
    if (!child) {
      error_ = child.error();
      return;
    }
    program_ = std::move(*child);
    if (!status_becomes([](const nlohmann::json& s) { return s.contains("phase"); })) error_ = "no voice status";
  }

  bool paste_;
  std::string error_;
  std::optional<process::Child> notifications_, target_, program_;
};

// Typing: the words land in the focused window, with the white space the recogniser put around
// and between them tidied; every dictation leaves the voice idle for the next one.
TEST(GtkDictation, HeldCtrlAltDTypesWhatWasSaidIntoTheFocusedWindow) {
  DictationDesk desk(false);
  ASSERT_EQ(desk.error(), "");
  ASSERT_TRUE(desk.status_becomes([](const nlohmann::json& s) { return s.value("dictation_hotkey_ok", false); }))
      << desk.status().dump() << fs::read_file(desk.log_file()).value_or("");
  ASSERT_TRUE(desk.open_target());

  const auto recording = desk.dictate(2.0);
  EXPECT_EQ(recording.value("mode", ""), "dictation");
  EXPECT_EQ(recording.value("max_seconds", 0), 60);
  EXPECT_TRUE(eventually([&] { return desk.entry() == "hello world"; })) << desk.entry();
  EXPECT_TRUE(desk.idle_again()) << desk.status().dump();
  EXPECT_EQ(desk.status()["error"], nullptr);
  EXPECT_EQ(desk.status()["max_seconds"], 5400);

  // Longer than one typed chunk, and a character outside the first plane at a chunk's edge.
  const std::string forty = "abcdefghij klmnopqrst uvwxyz0123 45678AB";
  const std::string paired = "fifteen chars..\xF0\x9F\x98\x80";
  for (const auto& said : {forty, paired}) {
    SCOPED_TRACE(said);
    desk.clear_entry();
    desk.hear(said);
    desk.dictate(1.0);
    EXPECT_TRUE(eventually([&] { return desk.entry() == said; })) << desk.entry();
    EXPECT_TRUE(desk.idle_again());
  }

  // Only white space heard: told, nothing typed.
  desk.clear_entry();
  desk.hear("   ");
  desk.dictate(1.0);
  EXPECT_TRUE(desk.status_becomes([](const nlohmann::json& s) { return s["error"] == "No speech was recognised."; }));
  EXPECT_TRUE(desk.idle_again());
  const nlohmann::json nothing = {{"title", "Dictation"}, {"body", "No speech was recognised."}};
  EXPECT_TRUE(eventually([&] {
    auto shown = desk.notifications();
    return std::find(shown.begin(), shown.end(), nothing) != shown.end();
  }));
  EXPECT_EQ(desk.entry(), "");

  // A tap of the keys: too short to be a dictation, so nothing is transcribed or told, and the
  // next hold dictates as before.
  const auto before = desk.recognitions();
  const auto shown_before = desk.notifications().size();
  desk.hear("after the tap");
  (void)desk.session.output({"xdotool", "key", "ctrl+alt+d"});
  // Nothing to wait for that a tap leaves behind: give its start and stop time to pass.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(desk.idle_again());
  desk.dictate(1.0);
  EXPECT_TRUE(eventually([&] { return desk.entry() == "after the tap"; })) << desk.entry();
  EXPECT_EQ(desk.recognitions(), before + 1);
  EXPECT_EQ(desk.notifications().size(), shown_before);
}

// Pasting: the words pass through the clipboard for a moment, then the user's clipboard comes
// back; what was not text is not kept.
TEST(GtkDictation, PastingLendsTheClipboardAndGivesBackOnlyText) {
  DictationDesk desk(true);
  ASSERT_EQ(desk.error(), "");
  ASSERT_TRUE(desk.status_becomes([](const nlohmann::json& s) { return s.value("dictation_hotkey_ok", false); }));
  ASSERT_TRUE(desk.open_target());
  desk.home.write("earlier.txt", "earlier words");
  desk.put_on_clipboard(desk.home / "earlier.txt", "UTF8_STRING");
  ASSERT_TRUE(eventually([&] { return desk.clipboard() == "earlier words"; }));

  desk.dictate(2.0);
  EXPECT_TRUE(eventually([&] { return desk.entry() == "hello world"; })) << desk.entry();
  // The window pasted the words from the clipboard (seen by the window itself: the words stay
  // there only for a moment, which a look from outside can miss on a busy machine).
  EXPECT_EQ(desk.pastes(), nlohmann::json::array({"hello world"}));
  EXPECT_TRUE(eventually([&] { return desk.clipboard() == "earlier words"; })) << desk.clipboard();
  EXPECT_TRUE(desk.idle_again());
  EXPECT_EQ(desk.status()["error"], nullptr);

  // A picture on the clipboard: pasted over, then the clipboard is left empty.
  desk.clear_entry();
  ASSERT_EQ(desk.session.output({"convert", "-size", "4x4", "xc:red", (desk.home / "red.png").string()}), "");
  desk.put_on_clipboard(desk.home / "red.png", "image/png");
  ASSERT_TRUE(eventually([&] { return desk.clipboard_targets().find("image/png") != std::string::npos; }));
  desk.dictate(1.0);
  EXPECT_TRUE(eventually([&] { return desk.entry() == "hello world"; })) << desk.entry();
  EXPECT_EQ(desk.pastes(), nlohmann::json::array({"hello world", "hello world"}));
  EXPECT_TRUE(desk.idle_again());
  EXPECT_TRUE(eventually([&] { return desk.clipboard_targets().empty(); })) << desk.clipboard_targets();
  EXPECT_EQ(desk.clipboard(), "");
}

// Where synthetic keys cannot reach other programs (the stand-in for a missing Accessibility
// grant), the dictation is told so and the clipboard is not touched.
TEST(GtkDictation, WithoutKeyboardInputTheClipboardIsLeftAndTheUserIsTold) {
  DictationDesk desk(true, {{"XDG_SESSION_TYPE", "wayland"}, {"GDK_BACKEND", "x11"}});
  ASSERT_EQ(desk.error(), "");
  ASSERT_TRUE(desk.status_becomes([](const nlohmann::json& s) { return s.value("dictation_hotkey_ok", false); }));
  EXPECT_EQ(desk.status()["accessibility"], false);
  ASSERT_TRUE(desk.open_target());
  desk.home.write("earlier.txt", "earlier words");
  desk.put_on_clipboard(desk.home / "earlier.txt", "UTF8_STRING");
  ASSERT_TRUE(eventually([&] { return desk.clipboard() == "earlier words"; }));

  desk.dictate(1.0);
  EXPECT_TRUE(desk.status_becomes([](const nlohmann::json& s) { return s["error"] == kNeedsAccessibility; }))
      << desk.status().dump();
  EXPECT_TRUE(desk.idle_again());
  const nlohmann::json told = {{"title", "Dictation"}, {"body", kNeedsAccessibility}};
  EXPECT_TRUE(eventually([&] {
    auto shown = desk.notifications();
    return std::find(shown.begin(), shown.end(), told) != shown.end();
  }));
  EXPECT_EQ(desk.entry(), "");
  // Still served by xclip, which would have left had the program taken the clipboard.
  EXPECT_EQ(desk.clipboard(), "earlier words");
  EXPECT_EQ(desk.recognitions(), 1u);
}

// Another program holding Ctrl+Alt+D before the start: the status says the shortcut does not
// work and the log says why.
TEST(GtkDictation, AShortcutHeldByAnotherProgramIsReportedNotWorking) {
  std::optional<process::Child> grabber;
  DictationDesk desk(false, {}, [&](DictationDesk& d) {
    process::Command cmd("/usr/bin/python3");
    cmd.arg(kTestingDir + "/grab_hotkey.py").arg("d");
    d.session.apply(cmd);
    cmd.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
    auto child = cmd.spawn();
    ASSERT_TRUE(child) << child.error();
    char said[8] = {};
    ASSERT_EQ(::read(child->stdout_pipe().get(), said, 7), 7);
    EXPECT_EQ(std::string(said), "grabbed");
    grabber = std::move(*child);
  });
  ASSERT_EQ(desk.error(), "");
  const auto status = desk.status();
  EXPECT_EQ(status["dictation_hotkey_ok"], false) << status.dump();
  EXPECT_EQ(status["note_hotkey_ok"], true);
  EXPECT_NE(fs::read_file(desk.log_file()).value_or("").find("dictation hotkey unavailable: another program holds ctrl+alt+d"),
            std::string::npos)
      << fs::read_file(desk.log_file()).value_or("");
}

}  // namespace
}  // namespace pellakin::desktop
