#include "engine/src/ipc/page_window.hpp"

#include <gtest/gtest.h>

namespace pellakin::ipc {

TEST(PageWindow, ShortPagesAndOffsetsPastTheEnd) {
  std::string ten = "0123456789";
  EXPECT_EQ(page_window(ten, 0, 100), ten);
  EXPECT_EQ(page_window(ten, 4, 6), "456789");
  EXPECT_EQ(page_window(ten, 10, 100), "[nothing at offset 10: the page has 10 characters]");
  EXPECT_EQ(page_window(ten, 11, 5), "[nothing at offset 11: the page has 10 characters]");
  EXPECT_EQ(page_window("", 0, 10), "");
  EXPECT_EQ(page_window("", 1, 10), "[nothing at offset 1: the page has 0 characters]");
}

TEST(PageWindow, CutsWithANoteWhereToReadOn) {
  std::string page;
  for (int i = 0; i < 5000; ++i) page.push_back(static_cast<char>('a' + i % 26));
  auto window = page_window(page, 1000, 2000);
  EXPECT_EQ(window, page.substr(1000, 2000) +
                        "\n\n[cut: characters 1000 to 3000 of 5000. To read on, call read_page again with the same "
                        "url and offset: 3000]");
}

TEST(PageWindow, CountsCharactersNotBytes) {
  std::string page;
  for (int i = 0; i < 6; ++i) page += "\xc3\xa9";  // é
  page += "\xf0\x9f\x98\x80z";                       // an emoji, then z: 8 characters
  EXPECT_EQ(page_window(page, 5, 1), "\xc3\xa9\n\n[cut: characters 5 to 6 of 8. To read on, call read_page again "
                                     "with the same url and offset: 6]");
  EXPECT_EQ(page_window(page, 6, 1).substr(0, 4), "\xf0\x9f\x98\x80");
  EXPECT_EQ(page_window(page, 6, 2), "\xf0\x9f\x98\x80z");
}

}  // namespace pellakin::ipc
