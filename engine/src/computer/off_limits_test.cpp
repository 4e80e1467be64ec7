#include "engine/src/computer/off_limits.hpp"

#include <gtest/gtest.h>

#include "engine/src/computer/front_window.hpp"
#include "engine/src/computer/scripted_backend_test.hpp"
#include "engine/src/connector/connector_state.hpp"

namespace pellakin::computer {
namespace {

TEST(OffLimits, NamesWinOverTitlesAndEachRuleGivesItsSentence) {
  const struct {
    std::vector<std::string> names, titles;
    std::optional<std::string> cleared;
    std::optional<std::string> want;
  } cases[] = {
      {{" Terminal.app "}, {}, {}, "Terminal.app is off limits to assistants: it is a terminal or script tool"},
      {{"com.apple.Terminal"}, {}, {}, "com.apple.Terminal is off limits to assistants: it is a terminal or script tool"},
      {{"Xcode"}, {}, {}, "Xcode is off limits to assistants: it runs terminals (a code editor or agent app with a built-in terminal)"},
      {{"Script Debugger"}, {}, {}, "Script Debugger is off limits to assistants: it is a terminal or script tool"},
      {{"Keychain Access"}, {}, {}, "Keychain Access is off limits to assistants: it is a password manager or keychain"},
      {{"System Settings"}, {}, {}, "System Settings is off limits to assistants: it is System Settings"},
      {{"com.pellakin.app"}, {}, {}, "com.pellakin.app is off limits to assistants: Corvessa and Pellakin themselves are never touched"},
      {{"gnome-terminal"}, {}, {}, "gnome-terminal is off limits to assistants: it is a terminal or script tool"},
      {{"Seahorse"}, {}, {}, "Seahorse is off limits to assistants: it is a password manager or keychain"},
      {{"Wallet"}, {}, {}, "Wallet looks like a bank or payment app (\"wallet\")"},
      {{"Terminal"}, {"Corvessa"}, {}, "Terminal is off limits to assistants: it is a terminal or script tool"},
      {{"Notes", ""}, {"Your Banking overview"}, {}, "the window \"Your Banking overview\" looks like a bank or payment page (\"banking\")"},
      {{"Notes"}, {"Cryptography notes"}, {}, std::nullopt},
      {{"Notes"}, {"Crypto prices"}, {}, "the window \"Crypto prices\" looks like a bank or payment page (\"crypto\")"},
      {{"Browser"}, {"Corvessa docs - Browser"}, {}, "a Corvessa window is in front"},
      {{"Browser"}, {"Corvessa docs - Browser"}, "Corvessa docs - Browser", std::nullopt},
      {{"Browser"}, {"Corvessa bank"}, "Corvessa bank", "the window \"Corvessa bank\" looks like a bank or payment page (\"bank\")"},
      {{}, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(off_limits_reason(c.names, c.titles, c.cleared), c.want) << c.names.size();

  auto field = [](std::string name, std::string role, std::optional<std::string> placeholder) {
    SnapshotNode n;
    n.name = std::move(name);
    n.role = std::move(role);
    n.placeholder = std::move(placeholder);
    return n;
  };
  EXPECT_TRUE(is_secure_field(field("", "textfield", "Enter OTP")));
  EXPECT_TRUE(is_secure_field(field("Tokens used", "text", std::nullopt)));
  EXPECT_TRUE(is_secure_field(field("x", "AXSecureTextField", std::nullopt)));
  EXPECT_FALSE(is_secure_field(field("Notes", "AXTextArea", std::nullopt)));
  EXPECT_FALSE(is_secure_field(field("Hotpot recipes", "text", std::nullopt)));
}

ScreenWindow row(std::string app, std::string title, Bounds b, bool focused = false, bool ordered = true) {
  return ScreenWindow{std::move(app), std::move(title), b, focused, ordered};
}

TEST(FrontWindowJudgement, RefusesOwnPagesAndCoveringWindows) {
  connector::remember_service_host("https://app.corvessa-service.test");
  const Bounds front_box{0, 0, 800, 600};
  const auto front = FrontWindow{"Firefox", "Corvessa search - Firefox", std::string("org.mozilla.firefox")};
  const auto pages = [](std::vector<std::string> hosts) {
    return std::optional<BrowserPages>(BrowserPages{"Firefox", "Corvessa search", std::move(hosts)});
  };
  const struct {
    const char* name;
    FrontWindow front;
    std::optional<BrowserPages> pages;
    std::vector<ScreenWindow> windows;
    FrontVerdict want;
  } cases[] = {
      {"outside page", front, pages({"news.example.org"}), {row("Firefox", front.title, front_box, true)}, FrontAllowed{}},
      {"local page", front, pages({"app.local"}), {}, FrontRefused{"a Corvessa window is in front"}},
      {"loopback page", front, pages({"127.0.0.1"}), {}, FrontRefused{"a Corvessa window is in front"}},
      {"service page", front, pages({"www.app.corvessa-service.test."}), {}, FrontRefused{"a Corvessa window is in front"}},
      {"unread page", front, std::nullopt, {},
       FrontRefused{"a Corvessa window is in front (judged by its title: the page's address could not be read)"}},
      {"unread, no browser", FrontWindow{"Viewer", "Corvessa notes", std::nullopt}, std::nullopt, {},
       FrontRefused{"a Corvessa window is in front"}},
      {"own page, plain title", FrontWindow{"Firefox", "Inbox", std::string("org.mozilla.firefox")},
       std::optional<BrowserPages>(BrowserPages{"Firefox", "Inbox", {"app.corvessa-service.test"}}), {},
       FrontRefused{"a Corvessa page is in front"}},
      {"small keyring ignored", FrontWindow{"Notes", "Todo", std::nullopt}, std::nullopt,
       {row("Notes", "Todo", front_box, true), row("Seahorse", "Keys", {0, 0, 119, 400})}, FrontAllowed{}},
      {"keyring elsewhere", FrontWindow{"Notes", "Todo", std::nullopt}, std::nullopt,
       {row("Notes", "Todo", front_box, true), row("Seahorse", "Keys", {800, 0, 400, 400})},
       FrontAllowed{ScreenRect{0, 0, 800, 600}}},
      {"keyring touching", FrontWindow{"Notes", "Todo", std::nullopt}, std::nullopt,
       {row("Notes", "Todo", front_box, true), row("Seahorse", "Keys", {0, 600, 400, 400})},
       FrontAllowed{ScreenRect{0, 0, 800, 600}}},
      {"keyring behind", FrontWindow{"Notes", "Todo", std::nullopt}, std::nullopt,
       {row("Notes", "Todo", front_box, true), row("Seahorse", "Keys", {100, 100, 400, 400})},
       FrontAllowed{ScreenRect{0, 0, 800, 600}}},
      {"keyring over, unordered", FrontWindow{"Notes", "Todo", std::nullopt}, std::nullopt,
       {row("Notes", "Todo", front_box, true, false), row("Seahorse", "Keys", {100, 100, 400, 400}, false, false)},
       FrontRefused{"an app assistants may not see covers part of the front window"}},
      {"keyring, front unknown", FrontWindow{"Notes", "Todo", std::nullopt}, std::nullopt,
       {row("Seahorse", "Keys", {100, 100, 400, 400})},
       FrontRefused{"an app assistants may not see is on screen and the front window is unknown"}},
      {"terminal focused", FrontWindow{"Notes", "Todo", std::nullopt}, std::nullopt,
       {row("xterm", "bash", front_box, true)}, FrontRefused{"xterm is in front"}},
  };
  for (const auto& c : cases) {
    test::ScriptedBackend backend;
    backend.front = c.front;
    backend.pages = c.pages;
    backend.screen_windows = c.windows;
    EXPECT_EQ(judge_front_window(backend), c.want) << c.name;
  }
  test::ScriptedBackend blind;
  EXPECT_EQ(judge_front_window(blind), FrontVerdict(FrontRefused{"could not tell which app is in front"}));
  blind.front = FrontWindow{"Notes", "Todo", std::nullopt};
  blind.screen_windows = fail("no list");
  EXPECT_EQ(judge_front_window(blind), FrontVerdict(FrontRefused{"could not read which windows are on screen"}));
  // Sums that would overflow 32 bits do not wrap into an overlap.
  std::vector<std::pair<std::size_t, ScreenRect>> far = {{1, ScreenRect{2'000'000'000, 0, 2'000'000'000, 100}}};
  EXPECT_FALSE(covers_front_window(far, 0, row("Notes", "Todo", {-2'000'000'000, 0, 100, 100}, true)));
}

}  // namespace
}  // namespace pellakin::computer
