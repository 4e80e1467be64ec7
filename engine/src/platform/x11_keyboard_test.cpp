#include "engine/src/platform/x11_keyboard.hpp"

#include <gtest/gtest.h>

namespace pellakin::platform {
namespace {

TEST(TypingItems, TextIsCutIntoChunksReturnsAndTabs) {
  using K = TypingItem::Kind;
  auto kinds_and_units = [](std::string_view text) {
    std::vector<std::pair<K, std::size_t>> out;
    for (const auto& item : typing_items(text)) out.emplace_back(item.kind, item.units);
    return out;
  };
  using List = std::vector<std::pair<K, std::size_t>>;
  EXPECT_EQ(kinds_and_units("ab\tc"), (List{{K::chunk, 2}, {K::tab_key, 0}, {K::chunk, 1}}));
  EXPECT_EQ(kinds_and_units("\r\n"), (List{{K::return_key, 0}}));
  EXPECT_EQ(kinds_and_units("\n\n"), (List{{K::return_key, 0}, {K::return_key, 0}}));
  EXPECT_EQ(kinds_and_units("\r"), (List{{K::return_key, 0}}));
  EXPECT_EQ(kinds_and_units("abcdefghijklmnopq"), (List{{K::chunk, 16}, {K::chunk, 1}}));
  EXPECT_EQ(kinds_and_units("abcdefghijklmnop\U0001F600"), (List{{K::chunk, 16}, {K::chunk, 2}}));
  EXPECT_EQ(kinds_and_units("\a\u0085"), List{});
  EXPECT_EQ(typing_items("h\u00e9")[0].text, U"h\u00e9");
}

}  // namespace
}  // namespace pellakin::platform
