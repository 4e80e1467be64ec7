// Dictation's paste helpers on a virtual display: the clipboard through GTK and synthetic key
// events into a focused entry of this process.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/platform/gtk_clipboard.hpp"
#include "desktop/src/platform/paste_helpers.hpp"
#include "desktop/testing/desktop_session.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::eventually;

bool pump_until(const std::function<bool()>& done) {
  return eventually([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return done();
  });
}

// The GTK half runs in a child process of its own: GTK keeps font and bus caches for the life of
// the process, which the leak check at exit would report, and a lost X connection ends the
// process that holds it.
void paste_round(const std::string& display_name) {
  setenv("DISPLAY", display_name.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(window)) && gtk_widget_has_focus(entry); }));

  gtk_clipboard_write_text("héllo wörld");
  EXPECT_EQ(gtk_clipboard_read_text(), "héllo wörld");

  auto source = KeyEventSource::open();
  ASSERT_TRUE(source);
  ASSERT_TRUE(post_key_event(source.get(), vkey::kV, true, std::nullopt, keyflag::kCommand));
  ASSERT_TRUE(post_key_event(source.get(), vkey::kV, false, std::nullopt, keyflag::kCommand));
  auto entry_text = [&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))); };
  EXPECT_TRUE(pump_until([&] { return entry_text() == "héllo wörld"; })) << entry_text();

  // A press that carries text types it, whatever the key; a plain key keeps its own meaning.
  ASSERT_TRUE(post_key_event(source.get(), vkey::kSpace, true, u" ñ€😀", 0));
  EXPECT_TRUE(pump_until([&] { return entry_text() == "héllo wörld ñ€😀"; })) << entry_text();
  ASSERT_TRUE(post_key_event(nullptr, vkey::kDelete, true, std::nullopt, 0));
  ASSERT_TRUE(post_key_event(nullptr, vkey::kDelete, false, std::nullopt, 0));
  EXPECT_TRUE(pump_until([&] { return entry_text() == "héllo wörld ñ€"; })) << entry_text();

  gtk_clipboard_empty();
  EXPECT_EQ(gtk_clipboard_read_text(), std::nullopt);
  gtk_widget_destroy(window);
  source.reset();
  unsetenv("DISPLAY");
  EXPECT_EQ(post_key_event(nullptr, vkey::kV, true, std::nullopt, 0).error(), "Could not create a keyboard event");
}

TEST(PasteHelpers, CommandVPastesTheClipboardAndTypedTextFollowsInTheFocusedEntry) {
  pellakin::testing::TempDir dir;
  testing::DesktopSession session(dir.path());
  if (!session.error().empty()) GTEST_SKIP() << session.error();
  GTEST_FLAG_SET(death_test_style, "fast");  // the child draws on this session's display
  EXPECT_EXIT(
      {
        paste_round(session.display());
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PasteHelpers, WhiteSpaceRunsBecomeOneSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  one\ttwo\n\nthree  four ", "one two three four"},
      {"a\u00a0\u2003b", "a b"},
      {" \t\r\n\u3000", ""},
      {"", ""},
      {"word", "word"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(collapse_white_space(in), out) << in;
}

}  // namespace
}  // namespace pellakin::desktop
