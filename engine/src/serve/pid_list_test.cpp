#include "engine/src/serve/pid_list.hpp"

#include <gtest/gtest.h>

namespace pellakin::serve {

TEST(PidList, KeepsValidIdsAboveOneInOrder) {
  struct {
    std::string text;
    std::vector<int> pids;
  } cases[] = {
      {"12 1 0 -5 abc 70000 2147483648 +33\n", {12, 70000, 33}},
      {"", {}},
      {" \t\r\n\f ", {}},
      {"5\v6", {}},  // a vertical tab is not a separator: one item that is no number
      {"  7\t\t7 2147483647  ", {7, 7, 2147483647}},
      {"+ - 3x 2", {2}},
      {"-2147483648 99999999999999999999 4", {4}},
  };
  for (auto& c : cases) EXPECT_EQ(parse_pid_list(c.text), c.pids) << c.text;
}

}  // namespace pellakin::serve
