#include "base/json/json.hpp"
#include "base/json/parse_limits.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

namespace pellakin::json {

TEST(JsonRead, KeepsIntegersAndFloatsApart) {
  auto v = parse(R"({"a": 7, "b": 7.0, "c": "7", "d": 18446744073709551615, "e": -3})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE((*v)["a"].is_number_integer());
  EXPECT_TRUE((*v)["b"].is_number_float());
  EXPECT_TRUE((*v)["c"].is_string());
  EXPECT_TRUE((*v)["d"].is_number_unsigned());
  EXPECT_EQ((*v)["e"].get<int64_t>(), -3);
}

TEST(JsonRead, RefusesDuplicatesAndTrailingText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"a":1},"a":{"a":1, "b":[{"a":1,"a":1}]}})", "duplicate field `a`"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":", "EOF while parsing a value"},
      {"\n\n  x", "expected value at line 3 column 3"},
      // Padding around a faulty value: the place still counts it.
      {"  1 2  ", "trailing characters at line 1 column 5"},
      {"\n [1, x] \n", "expected value at line 2 column 6"},
      {"\t[1,\n\n", "EOF while parsing a value at line 3 column 0"},
      {" \r\n {\"a\":1,\"a\":2} ", "duplicate field `a`"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_NE(v.error().find(c.error), std::string::npos) << c.text << " -> " << v.error();
  }
  EXPECT_TRUE(parse(R"({"a":{"b":1},"b":{"a":1}})"));
  EXPECT_TRUE(parse(" [1] \n"));
  EXPECT_EQ(parse("\n\t {\"a\": [1, \"b c\"]} \r\n "), parse(R"({"a":[1,"b c"]})"));
  // Empty containers, exact or spaced, are what they say; anything after them is still refused.
  for (const char* text : {"{}", " { } "}) EXPECT_EQ(parse(text), Json::object()) << text;
  for (const char* text : {"[]", "[ ]\n"}) EXPECT_EQ(parse(text), Json::array()) << text;
  EXPECT_TRUE(parse("{}")->is_object());
  EXPECT_TRUE(parse("[]")->is_array());
  for (const char* text : {"{}x", "[]]", "{}{}"}) EXPECT_FALSE(parse(text)) << text;
}

TEST(JsonWrite, DeclaredOrderAndSortedKeys) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = Json::object({{"b", 2}, {"a", nullptr}});
  v["mid"] = Json::array({true, "x\ny\"\x01"});
  EXPECT_EQ(write(v), R"({"zeta":1,"alpha":{"b":2,"a":null},"mid":[true,"x\ny\"\u0001"]})");
  EXPECT_EQ(write_sorted(v), R"({"alpha":{"a":null,"b":2},"mid":[true,"x\ny\"\u0001"],"zeta":1})");
  EXPECT_EQ(write(Json("caf\xC3\xA9 \xFF")), "\"caf\xC3\xA9 \xEF\xBF\xBD\"");

  // Keys already in order still have their members' objects sorted; an object of more members
  // than fit on the stack sorts as a small one.
  Json in_order = Json::object({{"a", Json::object({{"y", 1}, {"x", 2}})}, {"b", 3}});
  EXPECT_EQ(write_sorted(in_order), R"({"a":{"x":2,"y":1},"b":3})");
  Json wide = Json::object();
  std::string expected = "{";
  for (int i = 0; i < 40; ++i) expected += fmt::format("{}\"k{:02}\":{}", i ? "," : "", i, i);
  for (int i = 39; i >= 0; --i) wide[fmt::format("k{:02}", i)] = i;
  EXPECT_EQ(write_sorted(wide), expected + "}");
}

// Strings with escapes at every position and every control byte, and the integer extremes, as
// nlohmann's own writer writes them.
TEST(JsonWrite, EscapesAndIntegersAsNlohmannWritesThem) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  std::vector<std::string> texts = {"",       "plain",   "\"",        "\\",        "\"a",      "a\"",
                                    "a\"b\\c", "\n\n",    "x\ty\rz\x7f", "caf\xC3\xA9\n", controls, "/<>&'"};
  for (const auto& t : texts) EXPECT_EQ(write(Json(t)), Json(t).dump()) << t;
  Json numbers = Json::array({INT64_MIN, INT64_MAX, UINT64_MAX, 0, -1});
  EXPECT_EQ(write(numbers), numbers.dump());
  Json nested = Json::object({{"k\"1", Json::array({"v\n", Json::object({{"\\", 7}})})}});
  EXPECT_EQ(write(nested), nested.dump());
}

// What JSON lets stand raw but a terminal takes as a command (C1 controls) or a JavaScript or
// line-by-line reader as a line's end (U+2028, U+2029) is written as an escape, and reads back
// the same; the characters beside them stay as they are.
TEST(JsonWrite, C1ControlsAndLineSeparatorsAsEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xc2\x85" "b", R"("a\u0085b")"},
      {"\xc2\x80\xc2\x9b[2J", R"("\u0080\u009b[2J")"},
      {"one\xe2\x80\xa8two\xe2\x80\xa9", R"("one\u2028two\u2029")"},
      {"\xc2\xa0\xc2\xa9\xe2\x80\xa7\xe2\x80\xaa\xe2\x82\xac", "\"\xc2\xa0\xc2\xa9\xe2\x80\xa7\xe2\x80\xaa\xe2\x82\xac\""},
      {"\n\xc2\x85\"", R"("\n\u0085\"")"},
  };
  for (const auto& [text, written] : cases) {
    EXPECT_EQ(write(Json(text)), written) << written;
    EXPECT_EQ(write_sorted(Json::object({{text, text}})), "{" + written + ":" + written + "}");
    EXPECT_EQ(json_serialized_len(Json(text)), written.size()) << written;
    auto back = parse(written);
    ASSERT_TRUE(back) << written;
    EXPECT_EQ(back->get<std::string>(), text);
  }
}

TEST(JsonWrite, FloatsAsShortestRoundTrip) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},          {0.0, "0.0"},         {-0.0, "-0.0"},     {1.5, "1.5"},
      {0.1, "0.1"},          {1e-5, "0.00001"},    {1e-7, "1e-7"},     {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},        {1.25e17, "1.25e17"}, {123456.789, "123456.789"},
      {9999999999999998.0, "9999999999999998.0"},  {-2.5e-10, "-2.5e-10"}, {100.0, "100.0"},
      {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.v), c.text) << c.v;
  EXPECT_EQ(write(Json::array({1.5, std::nan("")})), "[1.5,null]");
  EXPECT_EQ(format_float(1.0f / 3.0f), "0.33333334");
  EXPECT_EQ(format_float(45.0f), "45.0");
  EXPECT_EQ(format_float(0.1f), "0.1");
  EXPECT_EQ(format_float(std::numeric_limits<float>::quiet_NaN()), "null");
}

TEST(JsonDescribe, NamesWhatWasFound) {
  EXPECT_EQ(invalid_type(Json(12.0), "i64"), "invalid type: floating point `12.0`, expected i64");
  EXPECT_EQ(invalid_type(Json("12"), "i64"), "invalid type: string \"12\", expected i64");
  EXPECT_EQ(invalid_type(Json::array(), "a string"), "invalid type: sequence, expected a string");
  EXPECT_EQ(invalid_value(Json(18446744073709551615ull), "i64"),
            "invalid value: integer `18446744073709551615`, expected i64");
}

TEST(JsonRead, EveryReadHasTheOneNestingLimit) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(max_depth)));
  EXPECT_TRUE(parse_lenient(nested(max_depth)));
  auto deep = parse(nested(max_depth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse(" \n " + nested(max_depth + 1) + " ").error(), "recursion limit exceeded at line 2 column 129");
  EXPECT_EQ(parse_lenient(nested(max_depth + 1)).error(), "recursion limit exceeded at line 1 column 128");
  // Brackets inside strings do not count; objects do.
  EXPECT_TRUE(parse(std::string(max_depth, '[') + R"("[[[[")" + std::string(max_depth, ']')));
  std::string objects = std::string(max_depth, '[') + R"({"a":1})" + std::string(max_depth, ']');
  EXPECT_EQ(parse(objects).error(), fmt::format("recursion limit exceeded at line 1 column {}", max_depth + 1));
  // A line that would overflow the stack of every recursive walk is one error, not a crash.
  EXPECT_FALSE(parse(nested(100'000)));
}

// Text past a limit or a rule of the strict reader is told apart from plain bad syntax, for the
// callers who say what to change.
TEST(JsonRead, TextBeyondTheLimitsSaysWhatToChange) {
  struct Case {
    std::string text;
    std::string error;
    std::optional<std::string> beyond;
  };
  const Case cases[] = {
      {std::string(max_depth + 1, '[') + std::string(max_depth + 1, ']'), "recursion limit exceeded at line 1 column 128",
       "nested deeper than 127 levels"},
      {R"({"n":1e400})", "number out of range at line 1 column 10", "number out of range"},
      {"[-1e400]", "number out of range at line 1 column 7", "number out of range"},
      {R"({"a":{"name":1,"name":2}})", "duplicate field `name`", "the member `name` is given twice in one object"},
      {"{\"a\":\"b\xff\"}", "invalid string: not UTF-8 at line 1 column 8", "a string that is not UTF-8"},
      {R"(["\ud800"])", "invalid string: not UTF-8 at line 1 column 9", "a string that is not UTF-8"},
      {"[\"a\x01\"]", "invalid string at line 1 column 4", std::nullopt},
      {"[1e]", "invalid number at line 1 column 4", std::nullopt},
      {"[1,", "EOF while parsing a value at line 1 column 3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = parse(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
    EXPECT_EQ(what_to_change(read.error()), c.beyond) << c.text;
  }
  // Integers past 64 bits are read as doubles, as before: in range.
  EXPECT_TRUE(parse("[123456789012345678901234567890]"));
}

// Pruned, the part past the limit is a null in its place and the rest stays, duplicate members
// inside the pruned part included; what is refused otherwise stays refused.
TEST(JsonRead, APrunedReadKeepsTheShallowPartsOfADeepValue) {
  const std::string deep = std::string(100'000, '[') + R"({"a":1,"a":2})" + std::string(100'000, ']');
  auto read = parse_pruned(R"({"choices":[{"delta":{"content":"Hello"}}],"extra":)" + deep + R"(,"n":[1,[2]]})");
  ASSERT_TRUE(read) << read.error();
  const std::string kept(max_depth - 1, '[');
  EXPECT_EQ(write(*read), R"({"choices":[{"delta":{"content":"Hello"}}],"extra":)" + kept + "null" +
                              std::string(max_depth - 1, ']') + R"(,"n":[1,[2]]})");
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(write(parse_pruned(nested(max_depth)).value()), write(parse(nested(max_depth)).value()));
  EXPECT_EQ(parse_pruned(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  EXPECT_FALSE(parse_pruned(std::string(200, '[')));
}

TEST(JsonRead, LenientReadKeepsARepeatedMembersLastValue) {
  EXPECT_EQ(parse(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  auto lenient = parse_lenient(R"( {"a":1,"b":{"c":1,"c":[3]},"a":2} )");
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_EQ(write(*lenient), R"({"a":2,"b":{"c":[3]}})");
  EXPECT_FALSE(parse_lenient(R"({"a":1} x)"));
  EXPECT_FALSE(parse_lenient("nope"));
}

TEST(JsonSize, CountsExactlyWhatTheWriterWrites) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct {
    Json value;
    std::size_t size;
  } cases[] = {
      {nullptr, 4},
      {true, 4},
      {false, 5},
      {Json::array(), 2},
      {Json::object(), 2},
      {Json::array({1, 2}), 5},
      {Json::object({{"a", 1}}), 7},
      {"\n", 4},
      {"\x01", 8},
      {"\"", 4},
      {"\\", 4},
      {"\x7f", 3},
      {"\xc3\xa9", 4},
      {"\xc2\x85", 8},
      {"\xe2\x80\xa9", 8},
      {"\xff", 5},  // written as U+FFFD
      {uint64_t{0}, 1},
      {std::numeric_limits<uint64_t>::max(), 20},
      {std::numeric_limits<int64_t>::min(), 20},
      {int64_t{-1}, 2},
      {int64_t{42}, 2},
      {inf, 4},
      {-inf, 4},
      {std::nan(""), 4},
      {Json::array({Json::array(), Json::object()}), 7},
      {2.0, 3},
      {-0.0, 4},
      {1e-7, 4},
      {1e16, 4},
      {0.1, 3},
      {Json::object({{"k\n", Json::array({"x", 1.5, nullptr})}, {"", Json::object({{"b", false}})}}), 37},
  };
  for (auto& c : cases) {
    EXPECT_EQ(json_serialized_len(c.value), c.size) << write(c.value);
    EXPECT_EQ(json_serialized_len(c.value), write(c.value).size()) << write(c.value);
    EXPECT_EQ(json_serialized_len(c.value), write_sorted(c.value).size()) << write(c.value);
  }
  EXPECT_EQ(json_escaped_len(std::string("a\x08\x1f\t", 4)), 1u + 2 + 6 + 2);
}

TEST(JsonSize, MatchesTheWriterOverManyFloatsAndBytes) {
  // Floats across the exponent switches and digit counts; strings over every byte value.
  Json values = Json::array();
  for (int e = -330; e <= 310; e += 7) {
    for (double m : {1.0, 1.5, 2.0 / 3.0, 9.999999999999999, 123456789.0123}) {
      values.push_back(m * std::pow(10.0, e));
      values.push_back(-m * std::pow(10.0, e));
    }
  }
  for (double d : {1e-5, 9.99999e-6, 1e15, 9999999999999998.0, 5e-324, 1.7976931348623157e308}) values.push_back(d);
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  values.push_back(all);
  values.push_back(all.substr(0, 128));
  for (auto& v : values) EXPECT_EQ(json_serialized_len(v), write(v).size()) << write(v);
  EXPECT_EQ(json_serialized_len(values), write(values).size());
}

TEST(JsonRead, Int64OnlyForIntegersInRange) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"7", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"7.0", std::nullopt},
      {"1e2", std::nullopt},
      {"\"7\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(as_int64(*parse(c.text)), c.want) << c.text;
}

}  // namespace pellakin::json
