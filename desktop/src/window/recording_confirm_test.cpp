// The confirmation before a recording: its texts, the wait after a refusal and one dialog at a
// time, with dialogs answered by the test and a clock it moves.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>

#include "base/testing/eventually.hpp"
#include "desktop/src/window/recording_confirm.hpp"
#include "desktop/testing/stub_shell.hpp"

namespace pellakin::desktop {
namespace {

// Answers each dialog with the next scripted answer: a button's text, "hold" (left open until
// `answer_open`) or "throw" (the dialog fails).
class ConfirmDialogShell : public testing::StubShell {
 public:
  void show_message_dialog(const MessageDialog& dialog, std::function<void(std::optional<size_t>)> done) override {
    std::string answer;
    {
      std::lock_guard lock(mutex_);
      shown_.push_back(dialog);
      answer = answers_.empty() ? "hold" : answers_.front();
      if (!answers_.empty()) answers_.pop_front();
      if (answer == "hold") {
        open_ = std::move(done);
        return;
      }
    }
    if (answer == "throw") throw std::runtime_error("no dialog today");
    for (size_t i = 0; i < dialog.buttons.size(); ++i)
      if (dialog.buttons[i] == answer) return done(i);
    done(std::nullopt);
  }
  void bring_to_front() override {
    std::lock_guard lock(mutex_);
    ++fronts_;
  }
  void script(std::string answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  bool has_open() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(open_);
  }
  void answer_open(size_t button) {
    std::function<void(std::optional<size_t>)> done;
    {
      std::lock_guard lock(mutex_);
      done = std::move(open_);
      open_ = nullptr;
    }
    done(button);
  }
  size_t shown() {
    std::lock_guard lock(mutex_);
    return shown_.size();
  }
  MessageDialog last() {
    std::lock_guard lock(mutex_);
    return shown_.back();
  }
  int fronts() {
    std::lock_guard lock(mutex_);
    return fronts_;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> answers_;
  std::vector<MessageDialog> shown_;
  std::function<void(std::optional<size_t>)> open_;
  int fronts_ = 0;
};

struct ConfirmFixture : ::testing::Test {
  ConfirmFixture() {
    guards.now = [this] {
      std::lock_guard lock(clock_mutex);
      return clock;
    };
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(clock_mutex);
    clock += by;
  }
  std::future<Status> ask_later(ConfirmSubject subject = ScreenRecordingSubject{}) {
    return rt::spawn_future(confirm_recording(shell, std::move(subject), guards));
  }
  std::string ask(ConfirmSubject subject = ScreenRecordingSubject{}) {
    auto done = ask_later(std::move(subject)).get();
    return done ? "confirmed" : done.error();
  }

  ConfirmDialogShell shell;
  ConfirmGuards guards;
  std::mutex clock_mutex;
  ConfirmGuards::Clock::time_point clock{std::chrono::hours(100)};
};

TEST(RecordingConfirmTexts, NameWhatWillBeRecorded) {
  using K = RecordingSourceKind;
  const std::pair<ScreenRecordingSubject, const char*> cases[] = {
      {{K::display, false, false, false}, "your whole screen"},
      {{K::window, true, false, false}, "one window and your microphone"},
      {{K::area, true, true, true}, "a part of your screen, your microphone, the sound of this computer and your camera"},
      {{K::display, false, false, true}, "your whole screen and your camera"},
      {{K::window, false, true, false}, "one window and the sound of this computer"},
  };
  for (const auto& [subject, list] : cases) {
    const auto dialog = confirm_dialog(subject, "the tray icon");
    EXPECT_EQ(dialog.title, "Start recording?");
    EXPECT_EQ(dialog.text, std::string("Corvessa will record ") + list +
                               " until you stop it, from the tray icon or with Ctrl+Alt+R.");
  }
  // With no panel showing the icon, the menu its rows are in.
  EXPECT_EQ(confirm_dialog(ScreenRecordingSubject{K::window, true, false, false}, "the Corvessa menu of the main window").text,
            "Corvessa will record one window and your microphone until you stop it, from the Corvessa menu of the "
            "main window or with Ctrl+Alt+R.");
  const auto display = confirm_dialog(ScreenRecordingSubject{}, "the tray icon");
  EXPECT_EQ(display.buttons, (std::vector<std::string>{"Cancel", "Start recording"}));
  EXPECT_EQ(display.default_button, 0u);  // Return answers "Cancel"
  EXPECT_TRUE(display.informational);

  const auto voice = confirm_dialog(VoiceSampleSubject{40, "French"}, "the tray icon");
  EXPECT_EQ(voice.title, "Record your voice sample?");
  EXPECT_EQ(voice.text,
            "Corvessa will listen to your microphone for up to 40 seconds to record your French voice sample. "
            "The sample stays on this computer.");
}

TEST_F(ConfirmFixture, ARefusalHoldsBackAsksForThreeSeconds) {
  shell.script("Cancel");
  EXPECT_EQ(ask(), "The recording was not confirmed on this computer.");
  EXPECT_EQ(shell.shown(), 1u);
  EXPECT_EQ(shell.fronts(), 1);
  advance(std::chrono::milliseconds(2900));
  EXPECT_EQ(ask(VoiceSampleSubject{40, "English"}), "Wait a few seconds, then try again.");
  EXPECT_EQ(shell.shown(), 1u);  // no dialog
  advance(std::chrono::milliseconds(100));
  shell.script("Start recording");
  EXPECT_EQ(ask(), "confirmed");
  EXPECT_EQ(shell.shown(), 2u);
  // The shell shows no tray icon: the words follow it.
  EXPECT_NE(shell.last().text.find("from the Corvessa menu of the main window"), std::string::npos)
      << shell.last().text;
  // A confirmation starts no wait; a voice sample's refusal reads the same.
  shell.script("Cancel");
  EXPECT_EQ(ask(VoiceSampleSubject{40, "English"}), "The recording was not confirmed on this computer.");
  EXPECT_EQ(shell.last().title, "Record your voice sample?");
  EXPECT_EQ(ask(), "Wait a few seconds, then try again.");
}

TEST_F(ConfirmFixture, OneDialogAtATimeAndAFailedOneLetsTheNextThrough) {
  auto first = ask_later();
  ASSERT_TRUE(pellakin::testing::eventually([&] { return shell.has_open(); }));
  EXPECT_EQ(ask(), "Answer the question on this computer first.");
  EXPECT_EQ(shell.shown(), 1u);
  shell.answer_open(1);
  EXPECT_TRUE(first.get());

  // The dialog task fails: a refusal, and the next ask (after the wait) is asked again.
  shell.script("throw");
  EXPECT_EQ(ask(), "The recording was not confirmed on this computer.");
  advance(std::chrono::seconds(3));
  shell.script("Start recording");
  EXPECT_EQ(ask(), "confirmed");
  EXPECT_EQ(shell.shown(), 3u);
}

}  // namespace
}  // namespace pellakin::desktop
