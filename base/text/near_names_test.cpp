#include "base/text/near_names.hpp"

#include <gtest/gtest.h>

#include <array>

namespace pellakin::text {
namespace {

TEST(NearNames, ASlipOfTheKeyboardFindsTheNameMeant) {
  constexpr std::array<std::string_view, 6> names{"list_agents", "list_tasks", "create_agent", "send_message",
                                                  "serve", "call"};
  struct Case {
    std::string_view word;
    std::string want;
  } cases[] = {
      {"list_agent", "`list_agents`"},
      {"create_agnet", "`create_agent`"},  // two letters swapped: two edits
      {"sendmessage", "`send_message`"},
      {"list_task", "`list_tasks`"},
      {"list_agentss", "`list_agents`"},
      {"serv", "`serve`"},
      {"cal", "`call`"},
      {"cl", ""},  // short words get one edit
      {"call", ""},  // the name itself is no other name
      {"", ""},
      {"delete_everything", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(near_names(c.word, names), c.want) << c.word;
  constexpr std::array<std::string_view, 4> close{"abcd", "abce", "abcf", "abcg"};
  EXPECT_EQ(near_names("abcx", close), "`abcd`, `abce` or `abcf`");
  EXPECT_EQ(near_names("abcx", close, 2), "`abcd` or `abce`");
}

}  // namespace
}  // namespace pellakin::text
