// The process entry: version, mode words, and the one-time allocator restart.
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/engine_process.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
const std::string server_only =
    "pellakin: this is a server-only build (no desktop window); run `pellakin serve --help`\n";
// For a word that is no mode: the line, then the word named with the words it is near and where
// the modes are listed.
std::string server_only_for(const std::string& word, const std::string& near = "") {
  return server_only + (word.empty() ? "" : "Unknown mode: " + word + " (" +
                                                (near.empty() ? "" : "did you mean " + near + "? ") +
                                                "`pellakin --help` lists them)\n");
}
}

TEST(Entry, VersionRequest) {
  for (const char* word : {"-V", "--version"}) {
    auto r = run_engine({word, "serve", "--bogus"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "pellakin 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Entry, UnknownMissingOrMiscasedWordsAreServerOnly) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, ""},
      {{"-v"}, ""},
      {{"--Version"}, "`--version`"},
      {{"version"}, "`--version`"},
      {{"MCP"}, ""},  // started by other programs: not offered
      {{"Serve"}, "`serve`"},
      {{"serve2"}, "`serve`"},
      {{"cal", "list_agents"}, "`call`"},
      {{"tailscal"}, "`tailscale`"},
      {{""}, ""}};
  for (const auto& [args, near] : cases) {
    auto r = run_engine(args);
    EXPECT_EQ(r.code, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.err, server_only_for(args.empty() ? "" : args[0], near));
    EXPECT_EQ(r.out, "");
  }
}

// Help is an answer, not a refusal: on standard output, exit 0, for the engine and every word.
TEST(Entry, HelpAnswersWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string start;
  } cases[] = {
      {{"--help"}, "usage: pellakin serve [--port N]"},
      {{"-h"}, "usage: pellakin serve [--port N]"},
      {{"help", "serve"}, "usage: pellakin serve [--port N]"},
      {{"serve", "--help"}, "usage: pellakin serve [--port N]"},
      {{"serve", "--port", "0", "-h"}, "usage: pellakin serve [--port N]"},
      {{"call", "--help"}, "usage: pellakin call NAME"},
      {{"call", "get_settings", "-h"}, "usage: pellakin call NAME"},
      // The words of `serve` that work on a data folder, and the other words a person uses.
      {{"serve", "devices", "--help"}, "usage: pellakin serve pair|devices"},
      {{"serve", "pair", "-h"}, "usage: pellakin serve pair|devices"},
      {{"serve", "tunnel", "token", "--help"}, "usage: pellakin serve webhooks"},
      {{"serve", "mcp", "--help"}, "usage: pellakin serve agents"},
      {{"tailscale", "--help"}, "usage: pellakin serve pair|devices"},
      {{"decisions-set-key", "--help"}, "usage: pellakin decisions-set-key"},
      // And the modes other programs start.
      {{"runner", "--help"}, "usage: pellakin runner"},
      {{"mcp", "-h"}, "usage: pellakin mcp"},
      // Those that take no options: no wait on stdin, no display needed.
      {{"hook", "--help"}, "usage: pellakin hook"},
      {{"runner-guard", "-h"}, "usage: pellakin runner-guard"},
      {{"keymap", "--help"}, "usage: pellakin keymap"},
  };
  for (const auto& c : cases) {
    testing::TempDir home;
    auto r = run_engine(c.args, {{"HOME", home.path().string()}, {"PELLAKIN_DATA_DIR", std::nullopt},
                                 {"XDG_DATA_HOME", std::nullopt}});
    EXPECT_EQ(r.code, 0) << c.args[0] << " " << c.args.back();
    EXPECT_TRUE(r.out.starts_with(c.start)) << r.out;
    EXPECT_EQ(r.err, "");
    // Nothing was started or made: no data folder, no engine to reach.
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << c.args.back();
  }
  // The engine's own help names every word a person uses.
  auto help = run_engine({"--help"});
  for (const char* word : {"pellakin serve pair", "pellakin serve agents", "pellakin call NAME", "--list",
                           "pellakin tailscale", "pellakin decisions-set-key", "--version", "runner-guard", "keymap"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

TEST(Entry, SelftestIsRefused) {
  auto r = run_engine({"selftest"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "pellakin: `selftest` opens the desktop window; it is not in a server-only build\n");
}

// A recorder stands in for the executable, so the restart's arguments and environment show. The
// restart belongs to macOS's allocator; the test build takes that road here when asked to.
class Restart : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env(std::optional<std::string> mlc, bool macos_road = true) {
    return {{"MallocLargeCache", mlc},
            {"PELLAKIN_TEST_EXE_PATH", PK_ARGV_RECORDER},
            {"PK_RECORD_TO", (dir / "seen").string()},
            {"PELLAKIN_TEST_ALLOCATOR_RESTART", macos_road ? std::optional<std::string>("1") : std::nullopt}};
  }
  std::string seen() {
    std::error_code ec;
    if (!std::filesystem::exists(dir / "seen", ec)) return "";
    return testing::read_file(dir / "seen");
  }
  testing::TempDir dir;
};

TEST_F(Restart, HappensOnceKeepingEveryArgument) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("00"), std::optional<std::string>(" 0"),
                                           std::optional<std::string>("1")}) {
    std::filesystem::remove(dir / "seen");
    auto r = run_engine({"unknown", "a b", "--x=1"}, env(value), std::nullopt, std::chrono::seconds(30),
                        "started-as");
    EXPECT_EQ(r.code, 0);  // the recorder's own exit: the image was replaced
    EXPECT_EQ(seen(), "started-as\nunknown\na b\n--x=1\nMLC=0\n") << value.value_or("(unset)");
  }
}

TEST_F(Restart, NeverForZeroVersionOrGuard) {
  run_engine({"unknown"}, env("0"));
  run_engine({"-V"}, env(std::nullopt));
  run_engine({"--version"}, env("1"));
  run_engine({"runner-guard"}, env(std::nullopt), std::string(""));
  EXPECT_EQ(seen(), "");
}

#if !defined(__APPLE__)
// Here the allocator never reads the variable: the mode runs in the first image.
TEST_F(Restart, NotWhereTheAllocatorIgnoresTheSetting) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("1")}) {
    auto r = run_engine({"unknown"}, env(value, false));
    EXPECT_EQ(r.code, 2) << value.value_or("(unset)");
    EXPECT_EQ(r.err, server_only_for("unknown"));
  }
  EXPECT_EQ(seen(), "");
}
#endif

TEST(Entry, RealRestartRunsTheModeOnce) {
  auto r = run_engine({"nope"}, {{"MallocLargeCache", std::nullopt}, {"PELLAKIN_TEST_ALLOCATOR_RESTART", "1"}});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, server_only_for("nope"));
}

}  // namespace pellakin::e2e
