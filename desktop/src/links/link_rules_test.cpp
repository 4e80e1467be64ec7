// The address rules of the main window and the application's own scheme, as tables.
#include <gtest/gtest.h>

#include <tuple>

#include "desktop/src/links/url_class.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/src/links/web_action.hpp"

namespace pellakin::desktop {
namespace {

using K = WebAction::Kind;

constexpr const char* kUuid = "0A1b2C3d-4e5F-6789-abCD-ef0123456789";
const std::string kCode(43, 'a');
const std::string kKey = "0123456789abcdef0123456789abcdef";

std::string describe(const std::optional<WebAction>& a) {
  if (!a) return "none";
  return std::to_string(static_cast<int>(a->kind)) + " tab " + std::to_string(static_cast<int>(a->tab)) +
         " project " + a->project.value_or("-") + " code " + a->code + " key " + a->key;
}

TEST(WebActionRules, ReadsExactlyTheKnownAddresses) {
  auto action = [](K kind) { return WebAction{kind}; };
  auto tab = [](AppTab t) {
    WebAction a{K::ShowTab};
    a.tab = t;
    return a;
  };
  WebAction note_with{K::VoiceNote};
  note_with.project = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
  WebAction enable{K::RunnerEnable};
  enable.code = kCode;
  WebAction install{K::UpdateInstall};
  install.key = kKey;
  WebAction later{K::UpdateLater};
  later.key = kKey;
  struct Case {
    std::string url;
    std::optional<WebAction> want;
  };
  const std::vector<Case> cases = {
      {"corvessa://voice/note", action(K::VoiceNote)},
      {"corvessa://voice/note?", action(K::VoiceNote)},
      {std::string("corvessa://voice/note?project=") + kUuid, note_with},
      {std::string("corvessa://voice/note?project=") + kUuid + "&project=" + kUuid, std::nullopt},
      {std::string("corvessa://voice/note?project=") + kUuid + "&x=1", std::nullopt},
      {"corvessa://voice/note?project=0a1b2c3d4e5f6789abcdef0123456789abcd", std::nullopt},
      {"corvessa://open/today", tab(AppTab::Today)},
      {"corvessa://open/focus", tab(AppTab::Focus)},
      {"corvessa://open/tracking", tab(AppTab::Tracking)},
      {"corvessa://open/settings", tab(AppTab::Tracking)},
      {"corvessa://open/agents/", tab(AppTab::Agents)},
      {"corvessa://open/voice", tab(AppTab::Voice)},
      {"corvessa://open/Today", std::nullopt},
      {"corvessa://Open/today", std::nullopt},
      {"corvessa://open/today?", std::nullopt},
      {"corvessa://open/today#x", std::nullopt},
      {"corvessa://sync/now", action(K::SyncNow)},
      {"corvessa://sync/now/", action(K::SyncNow)},
      {"corvessa://sync/now//", action(K::SyncNow)},
      {"corvessa://sync/now?", std::nullopt},
      {"corvessa://sync:80/now", std::nullopt},
      {"corvessa://me@sync/now", std::nullopt},
      {"corvessa://:pw@sync/now", std::nullopt},
      {"corvessa:sync/now", std::nullopt},
      {"https://sync/now", std::nullopt},
      {"corvessa://runner/enable?code=" + kCode, enable},
      {"corvessa://runner/enable?code=" + std::string(42, 'a'), std::nullopt},
      {"corvessa://runner/enable?code=" + std::string(44, 'a'), std::nullopt},
      {"corvessa://runner/enable?code=" + std::string(42, 'a') + "%41", std::nullopt},
      {"corvessa://runner/enable?code=" + std::string(42, 'a') + "+", std::nullopt},
      {"corvessa://runner/enable?code=" + kCode + "&code=" + kCode, std::nullopt},
      {"corvessa://runner/enable?&code=" + kCode, std::nullopt},
      {"corvessa://runner/enable", std::nullopt},
      {"corvessa://runner/disable", action(K::RunnerDisable)},
      {"corvessa://update/install?k=" + kKey, install},
      {"corvessa://update/later?k=" + kKey, later},
      {"corvessa://update/later?k=" + kKey.substr(1), std::nullopt},
      {"corvessa://update/later?k=" + kKey + "0", std::nullopt},
      {"corvessa://update/later?k=0123456789ABCDEF0123456789abcdef", std::nullopt},
      {"corvessa://update/later?k=" + kKey + "&k=" + kKey, std::nullopt},
      {"corvessa://connect?code=a&state=b", std::nullopt},
      {"corvessa://video/record", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_web_action(c.url)), describe(c.want)) << c.url;
  EXPECT_TRUE(is_runner_link("corvessa://runner/anything?x"));
  EXPECT_FALSE(is_runner_link("corvessa://runners/enable"));
  EXPECT_FALSE(is_runner_link("https://runner/enable"));
}

TEST(UrlClassRules, KeepsTheServiceAndSignInPagesAndSendsTheRestOut) {
  const std::string base = "https://app.corvessa.com";
  struct Case {
    std::string url;
    UrlClass want;
  };
  const std::vector<Case> cases = {
      {"https://app.corvessa.com/dashboard", UrlClass::InApp},
      {"https://APP.corvessa.com:443/dashboard/talk", UrlClass::InApp},
      {"https://app.corvessa.com:444/dashboard", UrlClass::External},
      {"http://app.corvessa.com/dashboard", UrlClass::External},
      {"https://app.corvessa.com/pricing", UrlClass::InApp},
      {"https://app.corvessa.com/p", UrlClass::External},
      {"https://app.corvessa.com/p/abc", UrlClass::External},
      {"https://app.corvessa.com/voice-notes/shared/x", UrlClass::External},
      {"https://app.corvessa.com/voice-notes/other", UrlClass::InApp},
      {"https://app.corvessa.com/remove-my-business", UrlClass::External},
      {"https://other.example/dashboard", UrlClass::External},
      {"https://accounts.google.com/o/oauth2/auth", UrlClass::SignInPage},
      {"https://Accounts.Google.com/signin", UrlClass::SignInPage},
      {"https://accounts.google.com:443/signin", UrlClass::External},
      {"https://user@accounts.google.com/signin", UrlClass::External},
      {"http://accounts.google.com/signin", UrlClass::External},
      {"https://mail.accounts.google.com/", UrlClass::External},
      {"https://appleid.apple.com/auth", UrlClass::SignInPage},
      {"https://dash.cloudflare.com/login", UrlClass::SignInPage},
      {"https://github.com/login", UrlClass::SignInPage},
      {"https://github.com/login/oauth/authorize", UrlClass::SignInPage},
      {"https://github.com/sessions/two-factor", UrlClass::SignInPage},
      {"https://github.com/session", UrlClass::SignInPage},
      {"https://github.com/settings", UrlClass::External},
      {"https://github.com/loginx", UrlClass::External},
      {"corvessa-app://localhost/loadfail.html?to=x", UrlClass::InApp},
      {"http://127.0.0.1:1420/loadfail.html", UrlClass::InApp},
      {"http://127.0.0.1:1421/loadfail.html", UrlClass::External},
      {"corvessa-app://localhost/index.html", UrlClass::Other},
      {"about:blank", UrlClass::Other},
      {"data:text/html,x", UrlClass::Other},
      {"mailto:a@b.c", UrlClass::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_url(base, c.url), c.want) << c.url;
  // An explicit default port on the base is the same origin too.
  EXPECT_EQ(classify_url("http://127.0.0.1:80/", "http://127.0.0.1/dashboard"), UrlClass::InApp);
  EXPECT_TRUE(is_google_refusal("https://accounts.google.com/signin/rejected"));
  EXPECT_TRUE(is_google_refusal("https://accounts.google.com/x?e=disallowed_useragent"));
  EXPECT_FALSE(is_google_refusal("https://accounts.google.com/signin"));
}

TEST(UrlParts, DecodesQueriesAndEncodesForms) {
  EXPECT_EQ(query_value("corvessa://connect?state=a%20b+c&code=1&code=2", "state"), "a b c");
  EXPECT_EQ(query_value("corvessa://connect?state=&code=1", "state"), "");
  EXPECT_EQ(query_value("corvessa://connect?code=1&code=2", "code"), "1");
  EXPECT_EQ(query_value("corvessa://connect?code=1#state=2", "state"), std::nullopt);
  EXPECT_EQ(form_encode("a b/é&=~"), "a+b%2F%C3%A9%26%3D%7E");
  EXPECT_EQ(load_fail_page_url("https://x.example/a?b=c d", true),
            "corvessa-app://localhost/loadfail.html?to=https%3A%2F%2Fx.example%2Fa%3Fb%3Dc+d&why=slow");
  EXPECT_EQ(load_fail_page_url("https://x.example/", false, true),
            "corvessa-app://localhost/loadfail.html?to=https%3A%2F%2Fx.example%2F&why=offline&quit=menu");
}

TEST(UrlParts, AHostLiesWithinItsDomainsAndWalksUpToTheLastWithADot) {
  const std::tuple<std::string_view, std::string_view, bool> within[] = {
      {"example.com", "example.com", true}, {"a.b.example.com", "example.com", true},
      {"badexample.com", "example.com", false}, {"example.com", "a.example.com", false},
      {"example.com", "", false}, {"", "", false}, {".example.com", "example.com", true},
  };
  for (const auto& [host, domain, want] : within) EXPECT_EQ(host_within(host, domain), want) << host << " in " << domain;
  EXPECT_EQ(parent_domain("a.b.example.com"), "b.example.com");
  EXPECT_EQ(parent_domain("b.example.com"), "example.com");
  EXPECT_EQ(parent_domain("example.com"), std::nullopt);
  EXPECT_EQ(parent_domain("localhost"), std::nullopt);
}

}  // namespace
}  // namespace pellakin::desktop
