#include <gtest/gtest.h>

#include <filesystem>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "versions.hpp"

namespace pellakin::desktop {
namespace {

process::Output run_program(const std::vector<std::string>& args, const std::filesystem::path& home) {
  process::Command cmd(testing::desktop_bin_dir() + "/corvessa-desktop");
  cmd.args(args).env("HOME", home.string()).env_remove("DISPLAY").env_remove("WAYLAND_DISPLAY");
  cmd.env_remove("XDG_DATA_HOME").env_remove("XDG_STATE_HOME").env_remove("XDG_CONFIG_HOME");
  auto out = process::run(std::move(cmd), {.input = std::string(), .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? *out : process::Output{};
}

TEST(Usage, HelpAndVersionAnswerOnStandardOutput) {
  pellakin::testing::TempDir home;
  for (const char* word : {"--help", "-h"}) {
    auto help = run_program({word}, home.path());
    EXPECT_EQ(help.status.code, 0) << word;
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("Usage: corvessa-desktop")) << help.out;
    for (const char* option : {"--hidden", "--mcp", "--data-dir", "--transcribe", "--video-transcribe", "--version"})
      EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  for (const char* word : {"--version", "-V"}) {
    auto version = run_program({word}, home.path());
    EXPECT_EQ(version.status.code, 0);
    EXPECT_EQ(version.out, std::string("corvessa-desktop ") + desktop::desktop_version + "\n");
  }
}

TEST(Usage, AnUnknownOptionOrStrayWordGivesTheUsageOnStandardErrorAndStartsNothing) {
  pellakin::testing::TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the first line on standard error
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--hidden", "-x"}, "unknown option -x"},
      {{"--data-dir", "d"}, "unknown option --data-dir"},
      {{"foo"}, "neither an option nor a corvessa: link: foo"},
      {{"corvessa://connect", "foo"}, "neither an option nor a corvessa: link: foo"},
      // The MCP server takes --data-dir and nothing else (the other mode words lose to it).
      {{"--mcp", "--bogus"}, "unknown option --bogus"},
      {{"--data-dir", "d", "--mcp", "stray"}, "unknown option stray"},
      {{"--mcp", "--data-dir"}, "a value is missing after --data-dir"},
  };
  for (const auto& c : cases) {
    auto refused = run_program(c.args, home.path());
    EXPECT_EQ(refused.status.code, 2) << c.line;
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("corvessa-desktop: " + c.line + "\nUsage: corvessa-desktop")) << refused.err;
  }
  // Not even its folders or its log were made.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

}  // namespace
}  // namespace pellakin::desktop
