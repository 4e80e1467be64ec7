#include "engine/src/computer/helper_records.hpp"

#include <gtest/gtest.h>

#include "engine/src/computer/clip_one_line.hpp"

namespace pellakin::computer {
namespace {

TEST(HelperRecords, RefIds) {
  for (const std::string& ok : std::vector<std::string>{"@w-1:e5", "@A_b:e123456789", "@" + std::string(32, 'n') + ":e1"}) {
    EXPECT_TRUE(is_valid_ref_id(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", "@:e5", "w1:e5", "@w1:e", "@w1:e1234567890", "@w 1:e5", "@w1:x5", "@w1:e5x",
                          "@" + std::string(33, 'n') + ":e1"}) {
    EXPECT_FALSE(is_valid_ref_id(bad)) << bad;
  }
}

TEST(HelperRecords, ElementsFromReplies) {
  auto node = snapshot_node_from_json(Json::parse(R"({"role":"  Button ","name":"   ","title":42,"value":true,
      "placeholder":"", "bounds":{"x":1,"y":2,"w":3,"h":4}})"),
                                      "@w-1:e5", false);
  EXPECT_EQ(node.short_id, "e5");
  EXPECT_EQ(node.ref_id, "@w-1:e5");
  EXPECT_EQ(node.role, "button");
  EXPECT_TRUE(node.interactive);
  EXPECT_EQ(node.name, "42");
  EXPECT_EQ(node.value, "true");
  EXPECT_EQ(node.placeholder, std::nullopt);
  EXPECT_EQ(node.bounds, (ElementBounds{1, 2, 3, 4}));
  EXPECT_TRUE(node.enabled);
  EXPECT_FALSE(node.secure);

  struct Case {
    const char* element;
    bool caller_interactive;
    bool interactive, enabled, secure;
  };
  const std::vector<Case> cases = {
      {R"({"role":"group"})", false, false, true, false},
      {R"({"role":"group"})", true, true, true, false},
      {R"({"role":"text","states":["focused"]})", false, false, false, false},
      {R"({"role":"text","states":["enabled"],"enabled":false})", false, false, false, false},
      {R"({"role":"text","states":["disabled","enabled"]})", false, false, false, false},
      {R"({"role":"text","enabled":"no"})", false, false, true, false},
      {R"({"role":"securetextfield"})", false, true, true, true},
      {R"({"role":"textfield","states":["enabled","protected"]})", false, true, true, true},
      {R"({"role":"textfield","states":["enabled","Secure"]})", false, true, true, false},
  };
  for (const auto& c : cases) {
    auto n = snapshot_node_from_json(Json::parse(c.element), "@w:e1", c.caller_interactive);
    EXPECT_EQ(n.interactive, c.interactive) << c.element;
    EXPECT_EQ(n.enabled, c.enabled) << c.element;
    EXPECT_EQ(n.secure, c.secure) << c.element;
    EXPECT_EQ(n.name, "") << c.element;
  }

  auto first = first_node_with_ref(Json::parse(R"([1, {"ref_id":"bad"}, {"ref_id":"@w:e7","role":"link"}])"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->short_id, "e7");
  EXPECT_TRUE(first->interactive);
  EXPECT_EQ(first_node_with_ref(Json::parse(R"([{"ref_id":"@w:e"}])")), std::nullopt);
}

TEST(HelperRecords, Displays) {
  const Json list = Json::parse(R"([
      {"id": 0, "bounds": {"x": 0, "y": 0, "width": 0, "height": 900}},
      {"id": 1, "bounds": {"x": 0, "y": 0, "width": 1440, "height": 900}, "scale": 2, "main": true},
      {"id": "side", "frame": [-1920, 0, 1920, 1080], "scale": 0},
      {"bounds": {"x": 0, "y": 0, "width": 10, "height": 10}, "scale": "2", "primary": false}])");
  std::vector<HelperDisplay> displays;
  std::size_t at = 0;
  while (auto d = next_display(list, &at)) displays.push_back(*d);
  ASSERT_EQ(displays.size(), 3u);
  EXPECT_EQ(displays[0].id, "1");
  EXPECT_EQ(displays[0].scale, 2.0);
  EXPECT_TRUE(displays[0].is_primary);
  EXPECT_EQ(displays[1].id, "side");
  EXPECT_EQ(displays[1].bounds, (ElementBounds{-1920, 0, 1920, 1080}));
  EXPECT_EQ(displays[1].scale, 1.0);
  EXPECT_FALSE(displays[1].is_primary);
  EXPECT_EQ(displays[2].id, "");
  EXPECT_EQ(displays[2].scale, 1.0);
}

TEST(HelperRecords, NamesBeforeTheCommandLine) {
  EXPECT_EQ(check_name("  " + std::string(100, 'a') + " ", 100).value(), std::string(100, 'a'));
  EXPECT_EQ(check_name(std::string(99, 'a') + "\xC3\xA9", 100).value(), std::string(99, 'a') + "\xC3\xA9");
  for (const std::string& bad : {std::string(101, 'a'), std::string("a\tb"), std::string("a\nb"), std::string("   "),
                          std::string("a\xC2\x85" "b")}) {
    auto r = check_name(bad, 100);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "invalid name");
  }
  EXPECT_EQ(name_or_none(" Notes "), "Notes");
  EXPECT_EQ(name_or_none(std::string(201, 'n')), std::nullopt);
}

TEST(HelperRecords, OneLineExcerpts) {
  EXPECT_EQ(clip_one_line("  a\t\tb\x01 c  ", 80), "a b c");
  EXPECT_EQ(clip_one_line("abcdef", 4), "abcd\xE2\x80\xA6");
  EXPECT_EQ(clip_one_line("abc def", 4), "abc \xE2\x80\xA6");
  EXPECT_EQ(clip_one_line("abcd", 4), "abcd");
  EXPECT_EQ(clip_one_line("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
}

}  // namespace
}  // namespace pellakin::computer
