#include "engine/src/computer/helper_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::computer {
namespace {

Json parse(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

TEST(HelperJson, FirstStringAndAnyTrue) {
  Json v = parse(R"({"a": 1, "b": "two", "c": "three", "t": true, "f": false})");
  EXPECT_EQ(json_first_string(v, {"a", "b", "c"}), "two");  // a number is skipped
  EXPECT_EQ(json_first_string(v, {"x"}), "");
  EXPECT_EQ(json_first_string(parse("[\"b\"]"), {"b"}), "");
  EXPECT_TRUE(json_any_true(v, {"f", "t"}));
  EXPECT_FALSE(json_any_true(v, {"f", "b"}));
}

TEST(HelperJson, ElementBounds) {
  EXPECT_EQ(json_element_bounds(parse(R"({"frame": [10, 20, 300, 400]})")), (ElementBounds{10, 20, 300, 400}));
  EXPECT_EQ(json_element_bounds(parse(R"({"frame": [10, 20, 100000, 400]})")), std::nullopt);
  EXPECT_EQ(json_element_bounds(parse(R"({"bounds": "x", "rect": {"x": 1, "y": 2, "w": 3, "h": 4}})")), std::nullopt);
  EXPECT_EQ(json_element_bounds(parse(R"({"rect": {"x": 1.5, "y": 2, "w": 3, "height": 4}})")), (ElementBounds{2, 2, 3, 4}));
  EXPECT_EQ(json_element_bounds(parse(R"({"rect": {"x": 1, "y": 2, "w": -1, "h": 4}})")), std::nullopt);
  EXPECT_EQ(json_element_bounds(parse(R"({"rect": {"x": 1, "y": 2, "w": 3}})")), std::nullopt);
  EXPECT_EQ(json_element_bounds(parse(R"({"frame": [1, 2, 3]})")), std::nullopt);
  EXPECT_EQ(json_element_bounds(parse(R"([1, 2, 3, 4])")), std::nullopt);
}

}  // namespace
}  // namespace pellakin::computer
