#include "base/json/json_forms.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::json {
namespace {
Json j(std::string_view text) { return *json::parse(text); }
}  // namespace

TEST(JsonForms, IdText) {
  EXPECT_EQ(json_id_str(j(R"({"id":"run-1"})")), "run-1");
  EXPECT_EQ(json_id_str(j(R"({"id":""})")), "");
  EXPECT_EQ(json_id_str(j(R"({"id":7})")), std::nullopt);
  EXPECT_EQ(json_id_str(j(R"({"ID":"x"})")), std::nullopt);
  EXPECT_EQ(json_id_str(j(R"(["id"])")), std::nullopt);
}

TEST(JsonForms, McpContentBlocks) {
  struct {
    const char* item;
    const char* block;  // nullptr: nothing
  } cases[] = {
      {R"({"type":"text","text":"hi","extra":1})", R"({"text":"hi","type":"text"})"},
      {R"({"type":"image","data":"AAA","mimeType":"image/png","x":2})",
       R"({"data":"AAA","mimeType":"image/png","type":"image"})"},
      {R"({"type":"Image","data":"AAA","mimeType":"image/png"})", nullptr},
      {R"({"type":"image","data":"AAA"})", nullptr},
      {R"({"type":"image","data":1,"mimeType":"image/png"})", nullptr},
      {R"({"type":"text"})", nullptr},
      {R"({"type":"audio","data":"AAA"})", nullptr},
      {R"({"text":"no type"})", nullptr},
      {R"("text")", nullptr},
  };
  for (auto& c : cases) {
    auto block = mcp_content_block(j(c.item));
    if (!c.block) {
      EXPECT_EQ(block, std::nullopt) << c.item;
    } else {
      ASSERT_TRUE(block) << c.item;
      EXPECT_EQ(json::write(*block), c.block);
    }
  }
}

TEST(JsonForms, ClippedStringEntries) {
  Json input = j(R"({"z":"last","n":5,"a":null,"m":"mid","o":{"x":"y"}})");
  auto entries = clipped_string_entries(input);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "m");
  EXPECT_EQ(entries[0].second, "mid");
  EXPECT_EQ(entries[1].first, "z");

  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "\xc3\xa9";
  auto clipped = clipped_string_entries(Json{{"t", long_text}});
  ASSERT_EQ(clipped.size(), 1u);
  EXPECT_EQ(clipped[0].second.get<std::string>(), long_text.substr(0, 8192));
  std::string exact(4096, 'x');
  EXPECT_EQ(clipped_string_entries(Json{{"t", exact}})[0].second, exact);
  EXPECT_TRUE(clipped_string_entries(j(R"(["a","b"])")).empty());
  EXPECT_TRUE(clipped_string_entries(j(R"({"n":1})")).empty());
}

TEST(JsonForms, ValueProbability) {
  for (const char* ok : {R"({"value":"a","probability":0})", R"({"value":"a","probability":1})",
                         R"({"value":"a","probability":0.5})", R"({"value":null,"probability":-0.0})",
                         R"({"value":[1],"probability":1.0})"}) {
    EXPECT_TRUE(json_value_probability(j(ok))) << ok;
  }
  for (const char* bad : {R"({"value":"a","probability":1.0000001})", R"({"value":"a","probability":-0.1})",
                          R"({"value":"a","probability":"0.5"})", R"({"probability":0.5})",
                          R"({"value":"a"})", R"([{"value":"a","probability":0.5}])", R"({"value":"a","probability":2})"}) {
    EXPECT_FALSE(json_value_probability(j(bad))) << bad;
  }
  auto pair = json_value_probability(j(R"({"value":{"k":[true]},"probability":1})"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(json::write(pair->first), R"({"k":[true]})");
  EXPECT_EQ(pair->second, 1.0);
  EXPECT_FALSE(json_value_probability(Json{{"value", 1}, {"probability", std::nan("")}}));
  EXPECT_FALSE(json_value_probability(Json{{"value", 1}, {"probability", INFINITY}}));
}

TEST(JsonForms, McpProtocolVersionIsNegotiated) {
  struct Case {
    const char* params;
    const char* want;
  } cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"1999-01-01"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-06-18 "})", "2025-03-26"},
      {R"({"protocolVersion":20250618})", "2025-03-26"},
      {"null", "2025-03-26"},
      {R"(["2025-06-18"])", "2025-03-26"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_protocol_version(j(c.params), "2025-03-26"), c.want) << c.params;
}

}  // namespace pellakin::json
