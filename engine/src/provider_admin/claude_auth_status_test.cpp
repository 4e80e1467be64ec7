#include "engine/src/provider_admin/claude_auth_status.hpp"

#include <gtest/gtest.h>

namespace pellakin::provider_admin {
namespace {

TEST(ClaudeStatusReaders, LoginMethodsAndLabels) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } methods[] = {
      {"Claude AI subscription", "claudeai"}, {"API key", "apiKey"},          {"OAuth Token", "token"},
      {"Anthropic Console", "console"},       {"Claude Max Account", "claudeai"}, {"Pro", "Pro"},
      {"  \x01 ", std::nullopt},
  };
  for (const auto& c : methods) EXPECT_EQ(normalize_login_method(c.in), c.out) << c.in;

  const std::string text = "12:30 Email: not-this@example.com\r\n  email :  owner@example.com \r\nLogin method:\n";
  EXPECT_EQ(labelled_value(text, "Email"), "owner@example.com");
  EXPECT_EQ(labelled_value(text, "Login method"), "");
  EXPECT_EQ(labelled_value(text, "Organization"), std::nullopt);

  EXPECT_EQ(clean_text_value(std::string(300, 'e')), std::string(200, 'e'));
  EXPECT_EQ(clean_text_value(" a\x7f" "b\xc2\x85 "), "ab");
  EXPECT_EQ(clean_text_value("\t\n"), std::nullopt);
}

TEST(ClaudeStatusReaders, JsonAndTextForms) {
  auto email = [](const std::optional<ClaudeAuthStatus>& s) { return s && s->email ? *s->email : "-"; };
  auto org = [](const std::optional<ClaudeAuthStatus>& s) { return s && s->org ? *s->org : "-"; };
  auto banner = claude_status_from_json("Checking {sign-in}...\n{\"loggedIn\":true,\"authMethod\":\"claude.ai\"}\n");
  // From the first "{" to the last "}": the banner's braces make it unreadable, so the text form decides.
  EXPECT_EQ(banner, std::nullopt);
  auto after_banner = claude_status_from_json("Checking...\n{\"loggedIn\":true,\"authMethod\":\"Claude AI\"}\n");
  ASSERT_TRUE(after_banner);
  EXPECT_TRUE(after_banner->logged_in);
  EXPECT_EQ(after_banner->method, "claudeai");
  auto text_key = claude_status_from_json(R"({"loggedIn":"yes","authenticated":true,"email":"a@b.c"})");
  ASSERT_TRUE(text_key);
  EXPECT_TRUE(text_key->logged_in);
  EXPECT_EQ(email(text_key), "a@b.c");
  EXPECT_EQ(email(claude_status_from_json(R"({"loggedIn":true,"account":{"emailAddress":"acc@b.c"}})")), "acc@b.c");
  EXPECT_EQ(org(claude_status_from_json(R"({"loggedIn":true,"organization":{"name":"Acme"}})")), "Acme");
  EXPECT_EQ(org(claude_status_from_json(R"({"loggedIn":true,"account":{"org":"NotRead"}})")), "-");
  auto out = claude_status_from_json(R"({"loggedIn":false,"email":"a@b.c"})");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->logged_in);
  EXPECT_EQ(email(out), "-");
  EXPECT_EQ(claude_status_from_json(R"({"loggedIn":"yes"})"), std::nullopt);
  EXPECT_EQ(claude_status_from_json(R"([true])"), std::nullopt);

  auto text = claude_status_from_text("\x1b[1mLogin method:\x1b[0m Claude Max Account\nEmail: owner@example.com\n");
  EXPECT_TRUE(text.logged_in);
  EXPECT_EQ(text.method, "claudeai");
  EXPECT_EQ(text.email, "owner@example.com");
  EXPECT_EQ(text.org, std::nullopt);
  EXPECT_FALSE(claude_status_from_text("Email: owner@example.com\nYou are NOT Logged In.\n").logged_in);
  EXPECT_FALSE(claude_status_from_text("Welcome\n").logged_in);
  EXPECT_TRUE(claude_status_from_text("Welcome\n").installed);
}

TEST(ClaudeStatusReaders, ReplyKeysInOrder) {
  ClaudeAuthStatus s;
  s.installed = true;
  s.flow = "waitingForCode";
  EXPECT_EQ(claude_auth_status_json(s),
            R"({"installed":true,"loggedIn":false,"method":null,"email":null,"org":null,"flow":"waitingForCode"})");
  s.logged_in = true;
  s.method = "claudeai";
  s.email = "a@b.c";
  s.org = "Acme";
  s.flow = "idle";
  EXPECT_EQ(claude_auth_status_json(s),
            R"({"installed":true,"loggedIn":true,"method":"claudeai","email":"a@b.c","org":"Acme","flow":"idle"})");
}

}  // namespace
}  // namespace pellakin::provider_admin
