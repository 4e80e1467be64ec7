#include "engine/src/coding_git/pull_requests.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::coding_git {
namespace {

TEST(PullRequestView, ChecksCountOnlyPassingConclusionsOrStates) {
  Json rollup = Json::array({
      Json{{"conclusion", "SUCCESS"}},
      Json{{"conclusion", nullptr}, {"state", "SUCCESS"}},  // the conclusion decides, even when null
      Json{{"state", "SUCCESS"}},
      Json{{"conclusion", "SKIPPED"}},
      Json{{"conclusion", "FAILURE"}},
      Json("SUCCESS"),
  });
  EXPECT_EQ(check_summary(rollup), "3/6 passing");
  EXPECT_EQ(check_summary(Json::array()), std::nullopt);
  EXPECT_EQ(check_summary(Json::object()), std::nullopt);

  Json view = {{"url", "https://github.com/acme/widget/pull/7"},
               {"number", 7},
               {"state", "OPEN"},
               {"title", "Fix ghp_abcdefghijklmnopqrstuvwxyz0123456789"},
               {"statusCheckRollup", Json::array({Json{{"state", "SUCCESS"}}})}};
  Json info = pull_request_info(view);
  EXPECT_EQ(info["number"], 7);
  EXPECT_EQ(info["checks"], "1/1 passing");
  EXPECT_EQ(info["title"].get<std::string>().find("ghp_"), std::string::npos);
  EXPECT_EQ(json::write(pull_request_info(Json::array())),
            R"({"url":"","number":0,"state":"","title":"","checks":null})");
  EXPECT_EQ(pull_request_info(Json{{"number", 1.5}, {"url", 3}})["number"], 0);
}

TEST(PullRequestView, FreshBelowSixtyWholeSecondsAndTheAddressIsTheLastURLLine) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(pull_request_fresh(59900ms));
  EXPECT_FALSE(pull_request_fresh(60s));
  EXPECT_EQ(pull_request_address("Creating pull request for x into main\n\nhttps://github.com/a/b/pull/8\r\n"),
            "https://github.com/a/b/pull/8");
  EXPECT_EQ(pull_request_address("https://first/1\nWarning: 2 uncommitted changes\nhttps://github.com/a/b/pull/9\n\n"),
            "https://github.com/a/b/pull/9");
  EXPECT_EQ(pull_request_address("done\nhtt\n"), std::nullopt);
}

}  // namespace
}  // namespace pellakin::coding_git
