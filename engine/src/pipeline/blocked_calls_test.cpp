#include "engine/src/pipeline/blocked_calls.hpp"

#include <gtest/gtest.h>

namespace pellakin::pipeline {
namespace {

TEST(BlockedCalls, OneSentenceNamesTheFirstFive) {
  EXPECT_EQ(summarize_blocked_calls({}), std::nullopt);
  EXPECT_EQ(summarize_blocked_calls({{"WebFetch", std::nullopt}}), "Blocked 1 tool call: WebFetch");
  std::vector<BlockedCall> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back({"Bash", "echo `" + std::to_string(i) + "`"});
  EXPECT_EQ(summarize_blocked_calls(seven),
            "Blocked 7 tool calls: Bash `echo '1'`; Bash `echo '2'`; Bash `echo '3'`; Bash `echo '4'`; "
            "Bash `echo '5'` and 2 more");
}

TEST(BlockedCalls, TheRefusalListKeepsAbsentCommandsAsNull) {
  EXPECT_EQ(serialize_denials({}), R"({"denials":[]})");
  EXPECT_EQ(serialize_denials({{"Bash", "ls \"x\""}, {"WebFetch", std::nullopt}}),
            R"({"denials":[{"tool":"Bash","command":"ls \"x\""},{"tool":"WebFetch","command":null}]})");
}

}  // namespace
}  // namespace pellakin::pipeline
