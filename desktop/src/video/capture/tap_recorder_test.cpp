#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/src/video/capture/cursor.hpp"
#include "desktop/src/video/capture/recording_log.hpp"
#include "desktop/src/video/capture/sources.hpp"
#include "desktop/src/video/capture/tap.hpp"

namespace pellakin::desktop::video::capture {
namespace {

// A recording of the 1280 x 800 rectangle at (100, 50) on a clock the test moves.
struct ScriptedRecording {
  uint64_t now = 0;
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  TapContext context{log, [this] { return now; }};

  ScriptedRecording() { log->rect = {100, 50, 1280, 800}; }
  void at(uint64_t ms, const TapInput& input) {
    now = ms;
    record_tap_input(context, input);
  }
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const auto& e : log->events) out.push_back(json::write(log_event_json(e)));
    return out;
  }
};

constexpr uint16_t kKeyA = 0, kKeyC = 8, kKeyR = 15, kKey4 = 21, kKeyEscape = 53, kKeyNoName = 52;

TEST(TapRecorder, KeysAndShortcutsAreNamedInModifierOrder) {
  struct Case {
    const char* what;
    std::vector<KeyInput> presses;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"own shortcut", {{.code = kKeyR, .control = true, .option = true}}, {}},
      {"own shortcut with shift",
       {{.code = kKeyR, .control = true, .option = true, .shift = true}},
       {R"({"k":"shortcut","t":5,"name":"ctrl+option+shift+R"})"}},
      {"command shift 4", {{.code = kKey4, .command = true, .shift = true}}, {R"({"k":"shortcut","t":5,"name":"shift+cmd+4"})"}},
      {"option cmd escape",
       {{.code = kKeyEscape, .command = true, .option = true}},
       {R"({"k":"shortcut","t":5,"name":"option+cmd+escape"})"}},
      {"holding cmd C",
       {{.code = kKeyC, .command = true}, {.code = kKeyC, .autorepeat = true, .command = true},
        {.code = kKeyC, .autorepeat = true, .command = true}},
       {R"({"k":"shortcut","t":5,"name":"cmd+C"})"}},
      {"holding A", {{.code = kKeyA}, {.code = kKeyA, .autorepeat = true}}, {R"({"k":"key","t":5})", R"({"k":"key","t":5})"}},
      {"option A is a key", {{.code = kKeyA, .option = true}}, {R"({"k":"key","t":5})"}},
      {"cmd with a nameless code", {{.code = kKeyNoName, .command = true}}, {R"({"k":"key","t":5})"}},
      {"cmd with a code above the table", {{.code = 200, .command = true}}, {R"({"k":"key","t":5})"}},
  };
  for (const auto& c : cases) {
    ScriptedRecording rec;
    for (const auto& press : c.presses) rec.at(5, press);
    EXPECT_EQ(rec.written(), c.expected) << c.what;
  }
}

TEST(TapRecorder, OwnShortcutsCompareAsciiLettersWithoutCase) {
  ScriptedRecording rec;
  rec.log->own_shortcut_names = {"CTRL+OPTION+r"};
  rec.at(1, KeyInput{.code = kKeyR, .control = true, .option = true});
  EXPECT_TRUE(rec.log->events.empty());
}

TEST(TapRecorder, PointsAreNormalisedToTheRectangle) {
  struct Case {
    double x, y;
    std::optional<std::pair<double, double>> expected;
  };
  const CaptureRect rect{100, 50, 1280, 800};
  const std::vector<Case> cases{
      {740, 450, std::pair{0.5, 0.5}},
      {1380, 850, std::pair{1.0, 1.0}},  // right and bottom edges belong to it
      {100, 50, std::pair{0.0, 0.0}},
      {1380.5, 450, std::nullopt},
      {99, 450, std::nullopt},
      {101, 50.00001, std::pair{0.0008, 0.0}},
      {std::nan(""), 450, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_point(c.x, c.y, rect), c.expected) << c.x << "," << c.y;
  EXPECT_EQ(normalize_point(5, 5, CaptureRect{0, 0, 0, 10}), std::nullopt);
}

TEST(TapRecorder, ClicksScrollsAndMovesFollowTheirLimits) {
  ScriptedRecording rec;
  rec.at(10, ClickInput{1, 1380, 850});
  rec.at(11, ClickInput{0, 50, 50});  // outside
  rec.at(20, ScrollInput{50, 50});    // outside: does not open the 100 ms window
  rec.at(30, ScrollInput{740, 450});
  rec.at(80, ScrollInput{740, 450});  // 50 ms later
  rec.at(130, ScrollInput{740, 450});
  rec.at(200, PointerMoveInput{740, 450});
  rec.at(210, PointerMoveInput{741, 450});  // within 16 ms
  rec.at(220, PointerMoveInput{10, 10});    // outside clears the last position
  EXPECT_FALSE(rec.log->last_pointer);
  rec.at(230, PointerMoveInput{740, 450});
  EXPECT_EQ(rec.written(), (std::vector<std::string>{
                               R"({"k":"click","t":10,"x":1.0,"y":1.0,"b":"right"})",
                               R"({"k":"scroll","t":30,"x":0.5,"y":0.5})",
                               R"({"k":"scroll","t":130,"x":0.5,"y":0.5})",
                               R"({"k":"move","t":200,"x":0.5,"y":0.5})",
                               R"({"k":"move","t":230,"x":0.5,"y":0.5})",
                           }));
}

TEST(TapRecorder, PauseLogsNothingAndTimesContinueFromIt) {
  ScriptedRecording rec;
  rec.at(100, ClickInput{0, 740, 450});
  pause_recording_log(*rec.log, 150);
  rec.at(200, ClickInput{0, 740, 450});
  rec.at(300, KeyInput{.code = kKeyA});
  rec.at(400, AppInput{"Files"});
  resume_recording_log(*rec.log, 1150);
  rec.at(1200, ClickInput{2, 740, 450});
  EXPECT_EQ(rec.written(), (std::vector<std::string>{
                               R"({"k":"click","t":100,"x":0.5,"y":0.5,"b":"left"})",
                               R"({"k":"click","t":200,"x":0.5,"y":0.5,"b":"other"})",
                           }));
}

TEST(TapRecorder, AppNamesAreCleanedAndRepeatsSkipped) {
  ScriptedRecording rec;
  rec.at(1, AppInput{" Safari\t"});
  rec.at(2, AppInput{"Safari"});
  rec.at(3, AppInput{std::string(100, 'x')});
  rec.at(4, AppInput{"Te\x01rm\xc2\x85inal"});
  rec.at(5, AppInput{"  \n"});
  EXPECT_EQ(rec.written(), (std::vector<std::string>{
                               R"({"k":"app","t":1,"app":"Safari"})",
                               R"({"k":"app","t":3,"app":")" + std::string(80, 'x') + R"("})",
                               R"({"k":"app","t":4,"app":"Terminal"})",
                           }));
}

TEST(TapRecorder, AFullLogDropsFurtherInput) {
  ScriptedRecording rec;
  rec.log->events.resize(kRecordingLogCapacity);
  rec.at(1, KeyInput{.code = kKeyA});
  EXPECT_TRUE(rec.log->dropped);
  EXPECT_EQ(rec.log->events.size(), kRecordingLogCapacity);
}

TEST(CursorKinds, SignaturesAreNamedByTableThenHash) {
  const CursorSignature odd = cursor_signature({20, 20, 4, 4, {40}});
  EXPECT_EQ(odd, (CursorSignature{40, 40, 8, 8, 40, 1}));
  EXPECT_EQ(cursor_name(odd, {}), "o350dc32c");
  EXPECT_EQ(cursor_name(CursorSignature{56, 80, 10, 10, 280, 4}, {}), "arrow");
  EXPECT_EQ(cursor_name(CursorSignature{56, 80, 10, 10, 280, 4}, {{{56, 80, 10, 10, 280, 4}, CursorKind::hand}}), "hand");
  EXPECT_EQ(cursor_name(odd, {{odd, CursorKind::ibeam}}), "ibeam");
  std::vector<int64_t> many(300, 7);
  const auto capped = cursor_signature({1.25, std::nan(""), -0.25, 1e9, many});
  EXPECT_EQ(capped, (CursorSignature{3, 0, -1, 100000, 7, 255}));
  EXPECT_EQ(cursor_signature({1, 1, 0, 0, {}}).widest_pixels, 0);
}

// A cursor source whose current image the test sets; counts the queries.
struct ScriptedCursors : CursorSource {
  std::optional<CursorImage> image;
  int queries = 0;
  std::optional<CursorImage> current() override {
    ++queries;
    return image;
  }
  std::vector<std::pair<CursorImage, CursorKind>> standard() override { return {{{10, 10, 1, 1, {10}}, CursorKind::ibeam}}; }
};

TEST(CursorKinds, AShapeChangeIsLoggedOnceAtTheRestingPointer) {
  ScriptedRecording rec;
  ScriptedCursors cursors;
  rec.log->cursor_table = learn_cursor_table(cursors);
  rec.at(100, PointerMoveInput{740, 450});
  cursors.image = CursorImage{10, 10, 1, 1, {10}};
  rec.now = 400;
  check_cursor(rec.context, true, cursors);
  rec.now = 650;
  check_cursor(rec.context, true, cursors);  // same shape: nothing
  cursors.image = CursorImage{20, 20, 4, 4, {40}};
  rec.at(700, PointerMoveInput{0, 0});  // outside
  rec.now = 900;
  check_cursor(rec.context, true, cursors);  // no position: kept for the next move
  rec.at(905, PointerMoveInput{1380, 850});  // carries the name despite the 16 ms limit
  EXPECT_EQ(rec.written(), (std::vector<std::string>{
                               R"({"k":"move","t":100,"x":0.5,"y":0.5})",
                               R"({"k":"move","t":400,"x":0.5,"y":0.5,"c":"ibeam"})",
                               R"({"k":"move","t":905,"x":1.0,"y":1.0,"c":"o350dc32c"})",
                           }));
}

TEST(CursorKinds, PointerMovesQueryTheCursorAtMostEvery33Ms) {
  ScriptedRecording rec;
  ScriptedCursors cursors;
  for (uint64_t ms = 0; ms <= 100; ms += 5) {
    rec.now = ms;
    check_cursor(rec.context, false, cursors);
  }
  EXPECT_EQ(cursors.queries, 2);  // at 35 and 70: the start counts as a check at 0
}

TEST(WindowPrivacy, ClassifiesByProcessBundleNameAndTitle) {
  struct Case {
    WindowDescription window;
    WindowPrivacy expected;
  };
  const int32_t own = 4242;
  const std::vector<Case> cases{
      {{"1Password", "com.1password.x", "", 0, own}, WindowPrivacy::own},
      {{"Other", "app.corvessa.helper", "", 0, 7}, WindowPrivacy::own},
      {{"", "  COM.1Password.x ", "", 0, 7}, WindowPrivacy::password_manager},
      {{"1Password 7", "", "", 0, 7}, WindowPrivacy::password_manager},
      {{"", "Com.Apple.KeychainAccess", "", 0, 7}, WindowPrivacy::password_manager},
      {{"KeePassXC", "org.keepassxc.keepassxc", "db", 0, 7}, WindowPrivacy::password_manager},
      {{"Safari", "com.apple.Safari", "PRIVATE BROWSING — news", 0, 7}, WindowPrivacy::private_browsing},
      {{"Firefox", "firefox", "Home — Private Browsing", 0, 7}, WindowPrivacy::private_browsing},
      {{"Safari", "com.apple.Safari", "Apple", 0, 7}, WindowPrivacy::ordinary},
      {{"TextEdit", "com.apple.textedit", "Incognito", 0, 7}, WindowPrivacy::ordinary},
      {{"Arc", "com.example.arc", "Incognito", 0, 7}, WindowPrivacy::private_browsing},
      {{"Arcade", "com.example.arcade", "Incognito", 0, 7}, WindowPrivacy::ordinary},
      {{"", "", "", 0, -1}, WindowPrivacy::ordinary},
  };
  for (const auto& c : cases)
    EXPECT_EQ(window_privacy(c.window, own), c.expected) << c.window.app_name << " / " << c.window.bundle_id;
  EXPECT_EQ(app_name_from_wm_class("Google-chrome"), "Google chrome");
}

}  // namespace
}  // namespace pellakin::desktop::video::capture
