#include "engine/src/providers/model_cache.hpp"

#include <gtest/gtest.h>

#include "base/core/clock.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::providers {
namespace {

ModelOption bare(std::string id) {
  ModelOption o;
  o.id = id;
  o.name = id;
  return o;
}

TEST(ModelCache, RoundTripAndReplace) {
  testing::TempDir dir;
  auto db = std::move(*db::open_database(dir / "pellakin.sqlite3"));
  ModelOption full = bare("opus");
  full.description = "big";
  full.is_default = true;
  full.efforts = {"low", "high"};
  full.default_effort = "high";
  full.fast_tier = "priority";
  full.context_window = 200000;
  std::vector<Listed> list = {{full, "opus-dated"}, {bare("haiku"), std::nullopt}};
  EXPECT_EQ(write_listed_json({{bare("m"), std::nullopt}}),
            R"([{"option":{"id":"m","name":"m","description":null,"isDefault":false,"hidden":false,"efforts":[],)"
            R"("defaultEffort":null,"fastTier":null,"contextWindow":null},"resolved":null}])");
  EXPECT_EQ(write_listed_json({{full, "opus-dated"}}),
            R"([{"option":{"id":"opus","name":"opus","description":"big","isDefault":true,"hidden":false,)"
            R"("efforts":["low","high"],"defaultEffort":"high","fastTier":"priority","contextWindow":200000},)"
            R"("resolved":"opus-dated"}])");
  set_test_clock_ms(1000);
  ASSERT_EQ(write_provider_models_cache(db, "claude", list).value(), 1000);
  set_test_clock_ms(2000);
  ASSERT_EQ(write_provider_models_cache(db, "claude", list).value(), 2000);
  set_test_clock_ms(0);
  auto stored = read_provider_models_cache(db, "claude");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, list);
  EXPECT_EQ(stored->second, 2000);
  EXPECT_EQ(*db.query_value<int64_t>("SELECT COUNT(*) FROM provider_models"), std::optional<int64_t>(1));
  EXPECT_FALSE(read_provider_models_cache(db, "codex"));
}

TEST(ModelCache, StoredForms) {
  const std::string option = R"({"id":"a","name":"A","isDefault":true,"hidden":false,"efforts":[],"extra":1})";
  struct Case {
    std::string text;
    bool readable;
  } cases[] = {
      {" [{\"option\":" + option + "}] \n", true},
      {"[[" + option + ", \"a-1\"]]", true},
      {R"([[["a","A",null,true,false,[],null,null,5],null]])", true},
      {"[]", true},
      {R"([{"resolved":"x"}])", false},
      {"[{\"option\":" + option + "}] x", false},
      {R"([{"option":{"id":"a","name":"A","isDefault":true,"hidden":false,"efforts":[],"contextWindow":-1}}])", false},
      {R"([{"option":{"id":"a","id":"b","name":"A","isDefault":true,"hidden":false,"efforts":[]}}])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_listed_json(c.text);
    EXPECT_EQ(r.has_value(), c.readable) << (r ? "" : r.error());
  }
  auto two = read_listed_json("[[" + option + ", \"a-1\"]]");
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0].resolved, std::optional<std::string>("a-1"));
  EXPECT_TRUE((*two)[0].option.is_default);
}

TEST(ModelId, Rule) {
  for (const char* ok : {"gpt-6-luna", "sonnet[1m]", "org/model:tag", "a"}) EXPECT_TRUE(is_valid_model_id(ok)) << ok;
  for (std::string bad : {std::string("-x"), std::string("a b"), std::string(""), std::string(161, 'a'), std::string("é")}) {
    EXPECT_FALSE(is_valid_model_id(bad)) << bad;
  }
  EXPECT_TRUE(is_valid_model_id(std::string(160, 'a')));
}

}  // namespace
}  // namespace pellakin::providers
