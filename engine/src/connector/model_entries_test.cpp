#include "engine/src/connector/model_entries.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::connector {
namespace {

providers::Listed listed(std::string id) {
  providers::Listed entry;
  entry.option.id = std::move(id);
  entry.option.name = "Name";
  return entry;
}

TEST(ModelEntries, SkipsUnlistableEntriesAndShapesTheRest) {
  std::vector<providers::Listed> list;
  auto hidden = listed("hidden");
  hidden.option.hidden = true;
  list.push_back(hidden);
  list.push_back(listed(std::string(81, 'a')));
  list.push_back(listed("-dash"));
  list.push_back(listed("with space"));
  auto good = listed("opus");
  good.option.name = "  " + std::string(100, 'n') + " ";
  good.option.efforts = {"high", "turbo", "low", "high"};
  good.option.default_effort = "low";
  good.option.description = std::string(250, 'd');
  good.resolved = "   ";
  list.push_back(good);

  ModelCursor cursor{&list};
  auto entry = next_model_entry(cursor);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["id"], "opus");
  EXPECT_EQ((*entry)["name"], std::string(80, 'n'));
  EXPECT_EQ(json::write((*entry)["efforts"]), R"(["high","low"])");
  EXPECT_EQ((*entry)["default_effort"], "low");
  EXPECT_EQ((*entry)["description"].get<std::string>().size(), 200u);
  EXPECT_FALSE(entry->contains("resolved"));
  EXPECT_FALSE(next_model_entry(cursor));

  auto unknown_default = listed("m");
  unknown_default.option.default_effort = "medium";
  unknown_default.option.efforts = {"low"};
  std::vector<providers::Listed> one{unknown_default};
  ModelCursor second{&one};
  EXPECT_FALSE(next_model_entry(second)->contains("default_effort"));
}

TEST(ModelEntries, AtMostSixtyAndTheDigestIgnoresSource) {
  std::vector<providers::Listed> many;
  for (int i = 0; i < 75; ++i) many.push_back(listed("m" + std::to_string(i)));
  ModelCursor cursor{&many};
  int n = 0;
  while (next_model_entry(cursor)) ++n;
  EXPECT_EQ(n, 60);

  Json a = {{"claude", {{"source", "live"}, {"models", Json::array({1})}}}};
  Json b = {{"claude", {{"source", "cache"}, {"models", Json::array({1})}}}};
  Json c = {{"claude", {{"source", "live"}, {"models", Json::array({2})}}}};
  EXPECT_EQ(json_digest(a), json_digest(b));
  EXPECT_NE(json_digest(a), json_digest(c));
  Json in_array = Json::array({{{"source", "x"}, {"id", 1}}});
  Json in_array_other = Json::array({{{"source", "y"}, {"id", 1}}});
  EXPECT_NE(json_digest(in_array), json_digest(in_array_other));
}

}  // namespace
}  // namespace pellakin::connector
