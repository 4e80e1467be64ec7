#include "desktop/src/tracker/front_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellakin::desktop::tracker {
namespace {

TEST(FrontTexts, TitleScrubRulesReplaceWhatTheyMatch) {
  struct Case {
    std::string title, scrubbed;
  };
  const std::vector<Case> cases = {
      {"Invoice 1234567 for bob@example.com", "Invoice {n} for {email}"},
      {"key sk_live_abcdefghij12 here", "key {secret} here"},
      {"rk_test_ABCDEFGHIJ and pk_live_short", "{secret} and pk_live_short"},
      {"whsec_0123456789abc", "{secret}"},
      {"github_pat_abcdefghij_0123456789 x", "{secret} x"},
      {"ghp_abcdefghijabcdefghijabcdefghij12", "{secret}"},
      {"ghp_tooShort123", "ghp_tooShort123"},
      {"sk-proj_abcdefghijklmnop", "{secret}"},
      {"t eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln end", "t {jwt} end"},
      {"IBAN FR76 3000 6000 0112 3456 7890 189", "IBAN {iban}"},
      {"call 06 12 34 56 78 now", "call {phone} now"},
      {"call +33 6.12.34.56.78", "call {phone}"},
      {"order 12345 stays", "order 12345 stays"},
      // Unicode digits count as digits.
      {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6", "{n}"},
      {"  plain title  ", "  plain title  "},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_title(c.title), c.scrubbed) << c.title;
}

TEST(FrontTexts, AppNamesLoseInvisibleCharactersButNeverAllOfThem) {
  EXPECT_EQ(clean_app_name("\u200BEditor "), "Editor");
  EXPECT_EQ(clean_app_name("Ed\u00ADi\u2060tor"), "Editor");
  // Nothing but invisible characters: the name stays as it was.
  EXPECT_EQ(clean_app_name("\u200B\u200B"), "\u200B\u200B");
  EXPECT_EQ(clean_app_name(std::string(200, 'a')), std::string(128, 'a'));
}

TEST(FrontTexts, AddressesReduceToSites) {
  struct Case {
    std::string address;
    std::optional<std::string> host, path;
  };
  const std::vector<Case> cases = {
      {"https://www.example.co.uk/a?b", "example.co.uk", std::nullopt},
      {"  HTTPS://User@WWW.Example.COM:8443/x#y  ", "example.com", std::nullopt},
      {"https://www.example.com", "example.com", std::nullopt},
      {"https://m.example.com", "example.com", std::nullopt},
      {"https://m.me/someone", "m.me", std::nullopt},
      {"https://www.m.example.com/", "example.com", std::nullopt},
      {"https://web.whatsapp.com/", "whatsapp.com", std::nullopt},
      {"https://github.com/Owner/Repo/pulls", "github.com", "/owner/repo"},
      {"https://github.com/Owner", "github.com", std::nullopt},
      {"https://www.youtube.com/shorts/abc", "youtube.com", "/shorts"},
      {"https://www.youtube.com/watch?v=1", "youtube.com", std::nullopt},
      {"https://www.tiktok.com//ForYou?lang=en", "tiktok.com", "/foryou"},
      {"https://www.instagram.com/p/reels", "instagram.com", std::nullopt},
      {"ftp://example.com/", std::nullopt, std::nullopt},
      {"https:///nohost", std::nullopt, std::nullopt},
      {"example.com/path", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto site = reduce_site(c.address);
    ASSERT_EQ(site.has_value(), c.host.has_value()) << c.address;
    if (!site) continue;
    EXPECT_EQ(site->host, *c.host) << c.address;
    EXPECT_EQ(site->path, c.path) << c.address;
  }
}

TEST(FrontTexts, BankingPatterns) {
  const std::vector<std::string> patterns = {"*.Bank.example", "pay.example"};
  EXPECT_TRUE(is_banking_host("bank.example", patterns));
  EXPECT_TRUE(is_banking_host("www.online.bank.example", patterns));
  EXPECT_FALSE(is_banking_host("mybank.example", patterns));
  EXPECT_TRUE(is_banking_host("PAY.example", patterns));
  EXPECT_FALSE(is_banking_host("a.pay.example", patterns));
}

TEST(FrontTexts, FileAddresses) {
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"file:///home/u/my%20app/a.txt", "/home/u/my app/a.txt"},
      {"file://localhost/home/u/a.txt?x#y", "/home/u/a.txt"},
      {"file:///home/u/100%", "/home/u/100%"},
      {"file:///home/u/%zz", "/home/u/%zz"},
      {"file:///home/u/%C3%A9", "/home/u/\xC3\xA9"},
      {"file:///home/u/%FF", std::nullopt},
      {"file:///home/u/a b", std::nullopt},
      {"file://hostonly", std::nullopt},
      {"file://", std::nullopt},
      {"https://example.com/a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_url_to_path(c.url), c.path) << c.url;

  EXPECT_EQ(home_document("file:///home/u/Projects/my%20app/a.txt", "/home/u"), "~/Projects/my app/a.txt");
  EXPECT_EQ(home_document("file:///home/user2/a.txt", "/home/u"), std::nullopt);
  EXPECT_EQ(home_document("file:///Volumes/x/home/u/a.txt", "/home/u"), std::nullopt);
  EXPECT_EQ(home_document("file:///home/u/a.txt", ""), std::nullopt);
}

}  // namespace
}  // namespace pellakin::desktop::tracker
