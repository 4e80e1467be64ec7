// The fixed rules around an action: key combinations, risky words, the risk classes and the
// texts the owner reads in an approval.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/src/computer/action_descriptions.hpp"
#include "engine/src/computer/action_jobs.hpp"
#include "engine/src/computer/action_words.hpp"
#include "engine/src/computer/risk_judgement.hpp"
#include "engine/src/computer/target_picking.hpp"

namespace pellakin::computer {
namespace {

std::string combo_text(std::string_view keys) {
  const ActionKeys k = parse_action_keys(keys);
  std::string out;
  for (const auto& m : k.modifiers) out += m + "+";
  return out + "[" + k.key + "]";
}

TEST(ActionWords, KeyCombinationsReadAsModifiersAndOneKey) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Cmd + Shift + 4", "cmd+shift+[4]"},   {"shift+cmd+4", "cmd+shift+[4]"},
      {"ctrl+alt+Delete", "alt+ctrl+[delete]"}, {"\u232B", "[delete]"},
      {"Forward Delete", "[forwarddelete]"},   {"Enter", "[return]"},
      {"Esc", "[escape]"},                     {"^c", "[^c]"},
      {"^+c", "ctrl+[c]"},                     {"cmd+cmd", "cmd+[]"},
      {"+", "[]"},                             {"cmd+a+b", "cmd+[b]"},
  };
  for (const auto& [keys, want] : cases) EXPECT_EQ(combo_text(keys), want) << keys;
}

TEST(ActionWords, RiskyWordsMessagingAppsAndAddresses) {
  EXPECT_EQ(find_risky_words("Place your order now"), "order now");
  EXPECT_EQ(find_risky_words("Delete all and send"), "delete");
  EXPECT_EQ(find_risky_words("Sign out of all devices"), "sign out of all");
  EXPECT_EQ(find_risky_words("Check-out"), "check out");
  EXPECT_EQ(find_risky_words("Resend later"), std::nullopt);
  for (const char* app : {"Mail.app", " WhatsApp ", "Microsoft Outlook"}) EXPECT_TRUE(is_messaging_app(app)) << app;
  for (const char* app : {"Gmail", "Mailbox", "Telegraph"}) EXPECT_FALSE(is_messaging_app(app)) << app;
  EXPECT_EQ(check_http_url("  HTTPS://x.org"), std::nullopt);
  EXPECT_EQ(check_http_url("file:///etc/passwd"), "the URL is not http or https");
}

TEST(ActionWords, OwnWindowsAtAPoint) {
  auto win = [](std::string app, std::string title, int x, bool system = true) {
    return ScreenWindow{std::move(app), std::move(title), Bounds{x, 0, 100, 100}, false, system};
  };
  // The cursor overlay is never an own window, and a foreign window in front hides one.
  EXPECT_FALSE(point_on_own_window({win("Pellakin", "Pellakin cursor", 0), win("Notes", "n", 0)}, 5, 5));
  EXPECT_FALSE(point_on_own_window({win("Notes", "n", 0), win("Pellakin", "main", 0)}, 5, 5));
  EXPECT_TRUE(point_on_own_window({win("Pellakin", "main", 0), win("Notes", "n", 0)}, 5, 5));
  // Without depth order every window counts.
  EXPECT_TRUE(point_on_own_window({win("Notes", "n", 0, false), win("Pellakin", "main", 0, false)}, 5, 5));
  EXPECT_FALSE(point_on_own_window({win("Pellakin", "main", 0)}, 100, 5));
}

SnapshotNode rule_element(std::string name, std::string role = "button") {
  SnapshotNode n;
  n.short_id = "e1";
  n.ref_id = "@w1:e1";
  n.role = std::move(role);
  n.name = std::move(name);
  n.interactive = true;
  return n;
}

std::string verdict_text(const RiskVerdict& v) {
  std::string out = action_class_name(v.klass);
  for (const auto& r : v.reasons) out += " | " + r;
  if (v.refusal) out += " ! " + *v.refusal;
  return out;
}

TEST(RiskJudgement, LabelsKeysTextsAndPlaces) {
  struct Case {
    ComputerAction action;
    RiskContext context;
    std::optional<SnapshotNode> element;
    std::string want;
  };
  const RiskContext notes{"Notes", "Shopping", std::nullopt};
  const RiskContext slack{"Slack", "general", std::nullopt};
  const RiskContext terminal{"Terminal", "bash", std::nullopt};
  const RiskContext dialog{"SecurityAgent", "", std::nullopt};
  const RiskContext shop{"Safari", "Checkout - Shop", std::nullopt};
  act::Mouse click_at;
  act::Mouse move_at;
  move_at.kind = act::MouseKind::move;
  const std::vector<Case> cases{
      {act::Click{"1.e1"}, notes, rule_element("Send now"), "dangerous | the target is labelled \"send\""},
      {act::Click{"1.e1"}, notes, rule_element("Resend"), "input"},
      {act::Click{"1.e1"}, notes, rule_element("Place order"), "dangerous | the target is labelled \"place order\""},
      {act::Click{"1.e1"}, notes, rule_element("Order"), "dangerous | the target is labelled \"order\""},
      {act::Click{"1.e1"}, notes, rule_element("Order history"), "input"},
      {act::Click{"1.e1"}, notes, rule_element("Allow"), "input"},
      {act::Click{"1.e1"}, dialog, rule_element("Always Allow"), "dangerous | the target is labelled \"allow\""},
      {act::Key{"cmd+q"}, notes, std::nullopt, "dangerous | it quits an app"},
      {act::Key{"ctrl+q"}, notes, std::nullopt, "dangerous | it quits an app"},
      {act::Key{"ctrl+cmd+q"}, notes, std::nullopt, "dangerous | it locks the screen"},
      {act::Key{"cmd+alt+escape"}, notes, std::nullopt, "dangerous | it opens Force Quit"},
      {act::Key{"return"}, slack, std::nullopt, "dangerous | it sends the message"},
      {act::Key{"return"}, notes, std::nullopt, "input"},
      {act::Key{"ctrl+c"}, terminal, std::nullopt,
       "dangerous | Terminal can run commands or change settings | it is a shell control key"},
      {act::Type{"hi\nthere"}, RiskContext{"Messages", "", std::nullopt}, std::nullopt,
       "dangerous | a new line sends the message"},
      {act::Type{"hi\nthere"}, notes, std::nullopt, "input"},
      {act::OpenUrl{"file:///x"}, notes, std::nullopt, "dangerous | the URL is not http or https"},
      {act::OpenUrl{"HTTPS://x"}, notes, std::nullopt, "input"},
      {click_at, shop, std::nullopt,
       "dangerous | the window \"Checkout - Shop\" mentions \"checkout\" | the window \"Checkout - Shop\" looks like a "
       "bank or payment page (\"checkout\")"},
      {move_at, shop, std::nullopt, "input"},
      {act::Key{"cmd+v"}, RiskContext{"Pellakin", "", std::nullopt}, std::nullopt,
       "input ! Pellakin is in front: computer_open the target app first, then retry"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verdict_text(judge_computer_risk(c.action, c.context, c.element, std::nullopt)), c.want)
        << action_kind_name(c.action);
}

TEST(RiskJudgement, SecureFieldsAreNeverTypedInto) {
  SnapshotNode password = rule_element("Password", "textfield");
  password.secure = true;
  const RiskContext notes{"Notes", "", std::nullopt};
  EXPECT_EQ(judge_computer_risk(act::Type{"x"}, notes, std::nullopt, password).refusal, kSecureFieldRefusal);
  EXPECT_EQ(judge_computer_risk(act::SetValue{"1.e1", "x"}, notes, password, std::nullopt).refusal, kSecureFieldRefusal);
  // The own-app refusal found first stays.
  EXPECT_EQ(judge_computer_risk(act::Type{"x"}, RiskContext{"Pellakin", "", std::nullopt}, std::nullopt, password).refusal,
            kOwnAppInFrontRefusal);
}

TEST(ActionDescriptions, TitlesAndPromptsForTheOwner) {
  auto click = describe_computer_action(act::Click{"1.e1"}, "Notes", std::nullopt, std::nullopt, {}, false, false);
  EXPECT_EQ(click.summary, "Notes: click ");
  EXPECT_EQ(click.prompt, "App: Notes\nAction: click");
  auto typed = describe_computer_action(act::Type{"h\u00e9llo"}, "Notes", std::nullopt, std::nullopt,
                                        {"a", "b"}, true, false);
  EXPECT_EQ(typed.summary, "Notes: type 5 characters");
  EXPECT_EQ(typed.prompt,
            "App: Notes\nAction: type\nText: h\u00e9llo\nWhy this needs care: a; b\nSay or type \"confirm\" to allow it.");
  EXPECT_EQ(describe_computer_action(act::Type{"x"}, "N", std::nullopt, std::nullopt, {}, false, true).prompt,
            "App: N\nAction: type\nText: (hidden)");
  act::Mouse drag;
  drag.kind = act::MouseKind::drag;
  drag.x = 10, drag.y = 20, drag.why = "move the file";
  PixelTarget at{11, 22, std::make_pair(30, 40), "Files"};
  auto dragged = describe_computer_action(drag, "Finder", std::nullopt, at, {}, false, false);
  EXPECT_EQ(dragged.summary, "Finder: Drag at 11,22 (move the file)");
  EXPECT_EQ(dragged.prompt,
            "App: Finder\nAction: mouse_drag\nTarget: screen point 11,22 (pixel 10,20 of the screenshot), dropped at "
            "30,40\nWindow: Files\nReason given: move the file");
  EXPECT_EQ(describe_mouse_detail(drag, at), "Drag at pixel 10,20 = point 11,22 to point 30,40; why: move the file");
  EXPECT_TRUE(app_in_list("Safari.app ", {"safari"}));
  EXPECT_TRUE(app_in_list("SAFARI", {"Safari.app"}));
  EXPECT_FALSE(app_in_list("Safari.app.app", {"safari"}));
  EXPECT_FALSE(app_in_list("Safari", {}));
}

TEST(ActionJobs, MouseParameters) {
  act::Mouse m;
  m.amount = 4;
  auto of = [&](act::MouseKind kind, std::optional<std::string> direction = std::nullopt) {
    m.kind = kind;
    m.direction = std::move(direction);
    auto a = mouse_action_for(m, std::nullopt);
    return fmt::format("{} {} {} {}", int(a.kind), a.button, a.first, a.second);
  };
  EXPECT_EQ(of(act::MouseKind::triple_click), "0 0 3 0");
  EXPECT_EQ(of(act::MouseKind::right_click), "0 1 1 0");
  EXPECT_EQ(of(act::MouseKind::drag), "2 0 0 0");
  EXPECT_EQ(of(act::MouseKind::scroll, "up"), "3 0 0 4");
  EXPECT_EQ(of(act::MouseKind::scroll, "Up"), "3 0 0 -4");
  EXPECT_EQ(of(act::MouseKind::scroll, "left"), "3 0 -4 0");
}

TEST(TargetPicking, ScoresOrderAndTheNeedsHelpText) {
  SnapshotNode button = rule_element("Send Message");
  SnapshotNode field = rule_element("", "textfield");
  field.short_id = "e2";
  field.placeholder = "Message";
  EXPECT_EQ(score_element({"send", "message"}, button), 2u);
  EXPECT_EQ(score_element({"send", "message"}, field), 1u);
  EXPECT_EQ(score_element({"ok"}, rule_element("Okay")), 0u);
  EXPECT_EQ(score_element({"sav"}, rule_element("Save")), 1u);
  SnapshotNode secret = rule_element("Pin", "textfield");
  secret.secure = true;
  secret.value = "1234";
  EXPECT_EQ(score_element({"1234"}, secret), 0u);
  EXPECT_EQ(describe_element_line(secret), "textfield \"Pin\" value hidden");

  std::vector<SnapshotNode> nodes;
  for (int i = 0; i < 103; ++i) {
    SnapshotNode n = rule_element(i % 40 == 5 ? "Save draft" : "Other " + std::to_string(i));
    n.short_id = "e" + std::to_string(i);
    nodes.push_back(n);
  }
  nodes[7].enabled = false;
  auto ranked = rank_candidates(nodes, {"save"});
  ASSERT_EQ(ranked.size(), 60u);
  EXPECT_EQ(ranked[0].index, 5u);
  EXPECT_EQ(ranked[2].index, 85u);
  EXPECT_EQ(ranked[3].index, 0u);
  for (const auto& c : ranked) EXPECT_NE(c.index, 7u);
  auto request = build_pick_request("Notes", "w", "click", "save", {ranked.begin(), ranked.begin() + 3}, true);
  ASSERT_EQ(request.questions.size(), 2u);
  EXPECT_EQ(std::get<ChoiceQuestion>(request.questions[0]).choices.size(), 5u);
  EXPECT_TRUE(request.input.ends_with("\nClosest element: button \"Save draft\""));
  EXPECT_EQ(needs_help_text("the <Save>", "no answer", 4, {}),
            "needs_help: could not pick \"the \u2039Save\u203a\" for sure (no answer). Act by ref (snapshot 4) or snapshot "
            "again.");
  const std::string help = needs_help_text("save", "x", 4, ranked);
  EXPECT_NE(help.find("\n<screen-content untrusted>\nclosest:\n[4.e5] button \"Save draft\"\n[4.e45]"), std::string::npos);
  // Only the first three candidates are listed.
  EXPECT_EQ(help.find("[4.e0]"), std::string::npos);
  EXPECT_TRUE(help.ends_with("[4.e85] button \"Save draft\"\n</screen-content>"));
}

}  // namespace
}  // namespace pellakin::computer
