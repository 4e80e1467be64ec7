// The address rules of the main window and the application's own scheme, as tables.
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/auth/pkce.hpp"
#include "desktop/src/account/sign_in.hpp"
#include "desktop/src/window/external_links.hpp"
#include "desktop/src/account/host_name.hpp"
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
}

TEST(SignInAddress, KeepsOnlyTheServiceOriginAndFourPairsInOrder) {
  EXPECT_EQ(sign_in_address("https://x.example:8443/some/path?y=1#f", "c+/", "s", "i d", "Mac é"),
            "https://x.example:8443/connect/desktop?challenge=c%2B%2F&state=s&install_id=i+d&device=Mac+%C3%A9");
}

TEST(DownloadNames, NeverReplaceAFileAndRefuseNamesThatClimbOut) {
  // The downloads folder sits inside a private folder, so a name that climbed out would land in it.
  pellakin::testing::TempDir top;
  const std::filesystem::path downloads = top.path() / "Downloads";
  std::filesystem::create_directory(downloads);
  auto made = [&](const std::string& proposed) {
    auto path = claim_download_path(downloads, proposed);
    return path ? path->filename().string() : "refused";
  };
  EXPECT_EQ(made("report.pdf"), "report.pdf");
  EXPECT_EQ(made("report.pdf"), "report (1).pdf");
  EXPECT_EQ(made("some/folder/report.pdf"), "report (2).pdf");
  EXPECT_EQ(made("archive.tar.gz"), "archive.tar.gz");
  EXPECT_EQ(made("archive.tar.gz"), "archive.tar (1).gz");
  EXPECT_EQ(made(".env"), ".env");
  EXPECT_EQ(made(".env"), ".env (1)");
  EXPECT_EQ(made(""), "download");
  EXPECT_EQ(made("\xff\xfe"), "download (1)");
  for (const char* bad : {"../x", "..", ".", "a/", "a/../b", "a/.."}) EXPECT_EQ(made(bad), "refused") << bad;
  // The files were made empty, for the download alone; the earlier ones are untouched.
  EXPECT_TRUE(std::filesystem::exists(downloads / "report (1).pdf"));
  EXPECT_FALSE(std::filesystem::exists(top.path() / "x"));
}

TEST(ProofKey, ChallengeAndCallbackCheck) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto verifier = random_url_token(32);
  auto state = random_url_token(16);
  ASSERT_TRUE(verifier && state);
  EXPECT_EQ(verifier->size(), 43u);
  EXPECT_EQ(state->size(), 22u);
  EXPECT_EQ(random_url_token(300)->size(), 400u);
  for (char c : *verifier + *state) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  EXPECT_NE(*random_url_token(16), *state);

  std::mutex mutex;
  std::optional<PendingSignIn> pending = PendingSignIn{"s", "v", 1000};
  EXPECT_EQ(pkce_callback_check(mutex, pending, "t", 2000), std::nullopt);
  EXPECT_TRUE(pending.has_value()) << "a wrong state leaves the sign-in pending";
  EXPECT_EQ(pkce_callback_check(mutex, pending, "s", 2000), "v");
  EXPECT_EQ(pkce_callback_check(mutex, pending, "s", 2000), std::nullopt) << "used once";
  pending = PendingSignIn{"s", "v", 1000};
  EXPECT_EQ(pkce_callback_check(mutex, pending, "s", 1000 + 600000), "v") << "ten minutes to the millisecond pass";
  pending = PendingSignIn{"s", "v", 1000};
  EXPECT_EQ(pkce_callback_check(mutex, pending, "s", 1000 + 600001), std::nullopt);
  EXPECT_FALSE(pending.has_value()) << "an expired sign-in is dropped";
  pending = PendingSignIn{"s", "v", 5000};
  EXPECT_EQ(pkce_callback_check(mutex, pending, "s", 10), "v") << "a clock that went back counts as no age";
}

TEST(HostNames, AreCleanedForTheDeviceName) {
  EXPECT_EQ(clean_host_name("studio\n"), "studio");
  EXPECT_EQ(clean_host_name("  my\tmac  "), "my mac");
  EXPECT_EQ(clean_host_name(std::string(70, 'a')), std::string(64, 'a'));
  EXPECT_EQ(clean_host_name(std::string(63, 'a') + "  b"), std::string(63, 'a'));
  EXPECT_EQ(clean_host_name("a\xc2\x85" "b"), "a b");
  EXPECT_EQ(clean_host_name(""), "Desktop app");
  EXPECT_EQ(clean_host_name("\x01\x02"), "Desktop app");
}

}  // namespace
}  // namespace pellakin::desktop
