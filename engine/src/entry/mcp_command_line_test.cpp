#include "engine/src/entry/mcp_command_line.hpp"

#include <gtest/gtest.h>

namespace pellakin::entry {
namespace {

// The options as one text, or "usage", or "help".
std::string read(const Args& args) {
  auto line = read_mcp_command_line(args);
  if (!line) return "usage";
  if (line->help) return "help";
  const auto& b = line->bridge;
  auto id = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "-"; };
  return b.socket + " " + b.agent + " c" + std::to_string(b.tools.collab) + " a" + std::to_string(b.tools.ask) +
         " m" + std::to_string(b.tools.computer) + " ch" + id(b.tools.channel) + " t" + id(b.task) + " v" +
         line->vorn.value_or("-");
}

TEST(McpCommandLine, ReadsLenientlyAndRefusesOnlyAMissingSocketOrAgent) {
  struct Case {
    Args args;
    const char* want;
  } cases[] = {
      {{"--socket", "/s", "--agent", "a"}, "/s a c0 a0 m0 ch- t- v-"},
      {{"--socket", "/s", "--agent", "a", "--collab", "--ask", "--computer", "--collab", "--channel", "+12", "--task",
        "-3", "--vorn", "/v1", "--vorn", "/v2"},
       "/s a c1 a1 m1 ch12 t-3 v/v1"},
      {{"--socket", "/s", "--socket", "/t", "--agent", "a"}, "/t a c0 a0 m0 ch- t- v-"},
      {{"--socket", "/s", "--agent", "a", "--socket"}, "usage"},
      {{"--socket", "/s", "--agent"}, "usage"},
      {{"--agent", "a"}, "usage"},
      {{"--socket", "/s", "--agent", "a\xff"}, "usage"},
      {{"--socket", "/s", "--agent", "a", "--channel", "abc"}, "/s a c0 a0 m0 ch- t- v-"},
      {{"--socket", "/s", "--agent", "a", "--channel", "--collab"}, "/s a c0 a0 m0 ch- t- v-"},
      {{"--socket", "/s", "--agent", "a", "--task", "9223372036854775808"}, "/s a c0 a0 m0 ch- t- v-"},
      {{"--socket", "/s", "--agent", "a", "--task", "9223372036854775807"}, "/s a c0 a0 m0 ch- t9223372036854775807 v-"},
      {{"--socket", "/s", "--agent", "a", "--task", "+-5"}, "/s a c0 a0 m0 ch- t- v-"},
      {{"--socket", "/s", "--agent", "a", "--task", "-"}, "/s a c0 a0 m0 ch- t- v-"},
      {{"--socket", "/s", "--agent", "a", "--task", ""}, "/s a c0 a0 m0 ch- t- v-"},
      {{"--socket", "/s", "--agent", "a", "--task", " 5"}, "/s a c0 a0 m0 ch- t- v-"},
      {{"--socket", "/s", "--agent", "a", "--task", "7", "--task"}, "/s a c0 a0 m0 ch- t- v-"},
      {{"--socket", "/s", "--agent", "a", "--vorn"}, "/s a c0 a0 m0 ch- t- v-"},
      {{"--verbose", "--socket", "/s", "--collaborate", "--agent", "a", "--ask\xff"}, "/s a c0 a0 m0 ch- t- v-"},
      {{"--socket", "\xff/s", "--agent", "a"}, "\xff/s a c0 a0 m0 ch- t- v-"},
      // A help word is the answer; as an option's value it is the value.
      {{"--socket", "/s", "--help"}, "help"},
      {{"-h"}, "help"},
      {{"--socket", "/s", "--agent", "--help"}, "/s --help c0 a0 m0 ch- t- v-"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(read(c.args), c.want) << shown;
  }
}

// The page reader's hosts: none without --hosts; empty entries dropped; no value allows none.
TEST(McpCommandLine, ReadsThePageHosts) {
  auto hosts = [](Args more) {
    Args args = {"--socket", "/s", "--agent", "a"};
    args.insert(args.end(), more.begin(), more.end());
    auto line = read_mcp_command_line(args);
    if (!line || !line->bridge.page_hosts) return std::string("-");
    std::string out = "[";
    for (const auto& h : *line->bridge.page_hosts) out += h + ";";
    return out + "]";
  };
  EXPECT_EQ(hosts({}), "-");
  EXPECT_EQ(hosts({"--hosts", "a.com,*.b.com,,c.com,"}), "[a.com;*.b.com;c.com;]");
  EXPECT_EQ(hosts({"--hosts"}), "[]");
  EXPECT_EQ(hosts({"--hosts", ""}), "[]");
}

}  // namespace
}  // namespace pellakin::entry
