#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/clock.hpp"
#include "base/core/hex.hpp"
#include "base/core/option_words.hpp"
#include "base/core/random.hpp"
#include "base/core/stable_sort.hpp"
#include "base/core/uuid_text.hpp"

namespace pellakin {

// Each line's words, and what the option at the first word reads as and where it leaves off.
TEST(OptionWords, InlineOrNextWordValuesAndHelpWords) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    bool help;
    std::optional<std::string> value;
    std::size_t next;
  };
  const Case cases[] = {
      {{"--data-dir", "/d", "--x"}, "--data-dir", false, "/d", 1},
      {{"--data-dir=/d=e", "/next"}, "--data-dir", false, "/d=e", 0},
      {{"--data-dir="}, "--data-dir", false, "", 0},
      {{"--data-dir"}, "--data-dir", false, std::nullopt, 0},
      {{"--help", "/d"}, "--help", true, std::nullopt, 0},
      {{"--help=x"}, "--help", true, std::nullopt, 0},
      {{"-h"}, "-h", true, std::nullopt, 0},
      {{"-x=1", "v"}, "-x=1", false, "v", 1},
  };
  for (const Case& c : cases) {
    std::size_t i = 0;
    OptionWord w = read_option_word(c.args, i);
    EXPECT_EQ(w.name, c.name) << c.args[0];
    EXPECT_EQ(w.help, c.help) << c.args[0];
    EXPECT_EQ(w.value, c.value) << c.args[0];
    EXPECT_EQ(i, c.next) << c.args[0];
  }
}

TEST(Random, UuidV4HasVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u[8], '-');
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(uuid_v4_simple().size(), 32u);
  EXPECT_EQ(random_hex(5).size(), 10u);
}

TEST(Hex, RoundTripsAndRefusesBadDigits) {
  EXPECT_EQ(hex_lower(std::string("\x00\xab\x10", 3)), "00ab10");
  EXPECT_EQ(hex_lower(""), "");
  EXPECT_EQ(hex_decode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_FALSE(hex_decode("0g"));
  EXPECT_EQ(hex_decode("+a0A"), std::string("\x0a\x0a"));
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xff", 3)), "000fff");
}

TEST(UuidText, TheUsualForms) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0123456789ABCDEF0123456789ABCDEF", true},
      {"01234567-89ab-4def-8123-456789abcdef", true},
      {"{01234567-89AB-4DEF-8123-456789ABCDEF}", true},
      {"urn:uuid:01234567-89ab-4def-8123-456789abcdef", true},
      {"", false},
      {"short", false},
      {"0123456789ABCDEF0123456789ABCDEG", false},
      {"01234567-89ab-4def-8123456789abcdef0", false},
      {"{01234567-89ab-4def-8123-456789abcdef", false},
      {"{0123456789ABCDEF0123456789ABCDEF}", false},
      {"urn:uuid:0123456789ABCDEF0123456789ABCDEF", false},
      {"01234567-89ab-4def-8123-456789abcdef}", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(is_uuid_text(text), ok) << text;
    // Every accepted spelling has its hyphenated lower-case form.
    const std::string canonical = text.starts_with("0123456789ABCDEF") ? "01234567-89ab-cdef-0123-456789abcdef"
                                                                       : "01234567-89ab-4def-8123-456789abcdef";
    EXPECT_EQ(canonical_uuid(text), ok ? std::optional<std::string>(canonical) : std::nullopt) << text;
  }
  EXPECT_TRUE(is_hyphenated_uuid("01234567-89ab-4def-8123-456789abcdef"));
  EXPECT_FALSE(is_hyphenated_uuid("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_FALSE(is_hyphenated_uuid("{01234567-89AB-4DEF-8123-456789ABCDEF}"));
}

TEST(Hex, PairStepsGiveByteOrErrorUntilUsedUp) {
  std::string_view text = "0aFF+1";
  std::size_t pos = 0;
  std::vector<int> got;
  while (auto step = hex_byte_pairs(text, pos)) {
    ASSERT_TRUE(*step);
    got.push_back(**step);
  }
  EXPECT_EQ(got, (std::vector<int>{0x0a, 0xff, 0x01}));
  pos = 0;
  auto bad = hex_byte_pairs("zz", pos);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  pos = 0;
  EXPECT_FALSE(*hex_byte_pairs("-1", pos));
  pos = 0;
  EXPECT_FALSE(*hex_byte_pairs("a", pos));  // an odd digit left over
}

TEST(Hex, PercentEncodesEveryReservedByte) {
  struct {
    std::string in, out;
  } cases[] = {
      {"report (final).pdf", "report%20%28final%29.pdf"},
      {"\xc3\xa9", "%C3%A9"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"a/b", "a%2Fb"},
      {"", ""},
      {std::string("\x00\x7f\xff%+", 5), "%00%7F%FF%25%2B"},
  };
  for (auto& c : cases) EXPECT_EQ(percent_encode_component(c.in), c.out) << c.in;
}

TEST(Clock, WholeMillisecondsSaturating) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  struct {
    int64_t s, ns, ms;
  } cases[] = {
      {1'700'000'000, 999'999'999, 1'700'000'000'999},  // dropped, never rounded up
      {0, 0, 0},
      {-1, 999'999'999, 0},                           // before 1970
      {max / 1000, 807'000'000, max},                 // exactly the largest value
      {max / 1000, 808'000'000, max},                 // one past it
      {max / 1000 + 1, 0, max},
      {max, 999'999'999, max},
  };
  for (auto& c : cases) EXPECT_EQ(unix_ms_from(c.s, c.ns), c.ms) << c.s << "." << c.ns;
}

TEST(Clock, PinnedClockForTests) {
  int64_t real = now_unix_ms();
  EXPECT_GT(real, 1'600'000'000'000);
  set_test_clock_ms(42);
  EXPECT_EQ(now_unix_ms(), 42);
  set_test_clock_ms(0);
  EXPECT_GE(now_unix_ms(), real);
}

TEST(StableSortBy, SortsAndKeepsTheOrderOfEqualItems) {
  struct Item {
    int key;
    std::string tag;
    std::unique_ptr<int> payload;  // move-only records sort too
  };
  auto items = [](std::vector<std::pair<int, std::string>> keys) {
    std::vector<Item> out;
    for (auto& [k, t] : keys) out.push_back({k, t, std::make_unique<int>(k)});
    return out;
  };
  auto tags = [](const std::vector<Item>& v) {
    std::string out;
    for (const auto& i : v) out += i.tag + (i.payload && *i.payload == i.key ? "" : "!");
    return out;
  };
  struct Case {
    std::vector<std::pair<int, std::string>> keys;
    std::string ascending, descending;
  } cases[] = {
      {{}, "", ""},
      {{{1, "a"}}, "a", "a"},
      {{{3, "a"}, {1, "b"}, {2, "c"}}, "bca", "acb"},
      {{{2, "a"}, {1, "b"}, {2, "c"}, {1, "d"}, {2, "e"}}, "bdace", "acebd"},
      {{{5, "a"}, {5, "b"}, {5, "c"}}, "abc", "abc"},
  };
  for (const auto& c : cases) {
    auto up = items(c.keys);
    stable_sort_by(up, [](const Item& a, const Item& b) { return a.key < b.key; });
    EXPECT_EQ(tags(up), c.ascending);
    auto down = items(c.keys);
    stable_sort_by(down, [](const Item& a, const Item& b) { return a.key > b.key; });
    EXPECT_EQ(tags(down), c.descending);
  }
  // Larger than the merge sort's small-run cut-off, in reverse: equal keys keep their order.
  std::vector<std::pair<int, std::string>> many;
  for (int i = 0; i < 100; ++i) many.emplace_back(i % 7, std::to_string(i));
  auto sorted = items(many);
  stable_sort_by(sorted, [](const Item& a, const Item& b) { return a.key > b.key; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const auto& a = sorted[i - 1];
    const auto& b = sorted[i];
    ASSERT_TRUE(a.key > b.key || (a.key == b.key && std::stoi(a.tag) < std::stoi(b.tag))) << i;
  }
}

}  // namespace pellakin

namespace pellakin {

// std::string's members newer than C++17 are compiled once (std/std_instances.cpp), not taken
// from libstdc++: every overload must be there, or the first file to call it fails to link.
TEST(StdInstances, NewerStringMembersAreAllThere) {
  const std::string text = "prefix-middle-suffix";
  const std::string empty;
  EXPECT_TRUE(text.starts_with(std::string_view("prefix")));
  EXPECT_TRUE(text.starts_with('p'));
  EXPECT_TRUE(text.starts_with("pre"));
  EXPECT_FALSE(empty.starts_with('p'));
  EXPECT_TRUE(text.ends_with(std::string_view("suffix")));
  EXPECT_TRUE(text.ends_with('x'));
  EXPECT_TRUE(text.ends_with("fix"));
  EXPECT_FALSE(text.ends_with("prefix"));
  EXPECT_TRUE(text.contains(std::string_view("-middle-")));
  EXPECT_TRUE(text.contains('m'));
  EXPECT_TRUE(text.contains("dle"));
  EXPECT_FALSE(text.contains("absent"));
}

}  // namespace pellakin
