// The computer helper's installation end to end: `pellakin serve` answering computer_status
// over /rpc with a paired device's token installs and checks the helper files built beside it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto/sha256.hpp"
#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/virtual_display.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace sfs = std::filesystem;

sfs::path built_helpers() { return sfs::path(engine_bin()).parent_path() / "pellakin-helpers"; }

std::string digest_of(const sfs::path& path) { return crypto::sha256_hex(read_file(path)); }

struct stat lstat_of(const sfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(ComputerHelper, ServeInstallsThePinnedFilesAndKeepsThemGenuine) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string agent = road.add_agent("Ada");
  ASSERT_FALSE(agent.empty());
  auto installed = [&]() {
    Json reply = road.rpc_reply("computer_status", Json{{"agentId", agent}});
    EXPECT_EQ(reply.value("ok", false), true) << json::write(reply);
    return reply["result"].value("installed", false);
  };

  auto status = road.rpc("computer_status", Json{{"agentId", agent}});
  ASSERT_TRUE(status) << json::write(road.rpc_reply("computer_status", Json{{"agentId", agent}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : status->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"installed", "accessibility", "screenRecording", "microphone", "enabled",
                                            "active", "stopped", "stepsUsed", "maxSteps", "error"}));
  EXPECT_EQ((*status)["installed"], true) << json::write(*status);
  EXPECT_EQ((*status)["microphone"], false);
  EXPECT_EQ((*status)["stepsUsed"], 0);
  EXPECT_EQ((*status)["error"], nullptr);

  const sfs::path bin = road.data() / "computer/bin";
  for (const char* name : {"agent-desktop", "agent-desktop-macos-helper"}) {
    EXPECT_TRUE(S_ISREG(lstat_of(bin / name).st_mode)) << name;
    EXPECT_EQ(lstat_of(bin / name).st_mode & 07777, 0755u) << name;
    EXPECT_EQ(digest_of(bin / name), digest_of(built_helpers() / name)) << name;
  }

  // Replaced: the engine's copy goes back.
  std::ofstream(bin / "agent-desktop", std::ios::trunc) << "#!/bin/sh\necho not the helper\n";
  EXPECT_TRUE(installed());
  EXPECT_EQ(digest_of(bin / "agent-desktop"), digest_of(built_helpers() / "agent-desktop"));

  // Touched: checked again, not copied.
  const auto inode = lstat_of(bin / "agent-desktop").st_ino;
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (bin / "agent-desktop").c_str(), times, 0), 0);
  EXPECT_TRUE(installed());
  EXPECT_EQ(lstat_of(bin / "agent-desktop").st_ino, inode);

  // A symbolic link, even to the genuine file, is replaced by a file of its own.
  sfs::remove(bin / "agent-desktop");
  sfs::create_symlink(built_helpers() / "agent-desktop", bin / "agent-desktop");
  EXPECT_TRUE(installed());
  EXPECT_TRUE(S_ISREG(lstat_of(bin / "agent-desktop").st_mode));

  EXPECT_EQ(road.rpc_error("computer_status", Json{{"agentId", "nobody"}}), "agent not found");
}

TEST(ComputerHelper, ACopiedEngineWithoutItsHelpersInstallsNothing) {
  TempDir dir;
  const sfs::path copy = dir / "pellakin";
  std::error_code ec;
  sfs::create_hard_link(engine_bin(), copy, ec);
  if (ec) sfs::copy_file(engine_bin(), copy);
  ClaudeServe road(R"({"steps": []})", {}, copy.string());
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string agent = road.add_agent("Ada");
  ASSERT_FALSE(agent.empty());

  auto status = road.rpc("computer_status", Json{{"agentId", agent}});
  ASSERT_TRUE(status) << json::write(road.rpc_reply("computer_status", Json{{"agentId", agent}}));
  EXPECT_EQ((*status)["installed"], false);
  EXPECT_EQ((*status)["error"], nullptr);

  // A file that is not the helper stays where it is and is never trusted.
  const sfs::path bin = road.data() / "computer/bin";
  sfs::create_directories(bin);
  std::ofstream(bin / "agent-desktop") << "#!/bin/sh\necho not the helper\n";
  status = road.rpc("computer_status", Json{{"agentId", agent}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["installed"], false);
  EXPECT_EQ(read_file(bin / "agent-desktop"), "#!/bin/sh\necho not the helper\n");
  EXPECT_FALSE(sfs::exists(bin / "agent-desktop-macos-helper"));
}

TEST(ComputerHelper, PermissionsComeFromTheEnginesDisplay) {
  // On an X display the screen can be read; Accessibility waits for the accessibility bus to
  // name itself on the root window. Without a display neither is granted.
  VirtualDisplay x("320x200x24");
  ASSERT_FALSE(x.display().empty());
  for (std::optional<std::string> display : {std::optional<std::string>(x.display()), std::optional<std::string>()}) {
    ClaudeServe road(R"({"steps": []})", {{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}});
    ASSERT_TRUE(road.ready()) << road.why();
    const std::string agent = road.add_agent("Ada");
    auto status = road.rpc("computer_status", Json{{"agentId", agent}});
    ASSERT_TRUE(status) << json::write(road.rpc_reply("computer_status", Json{{"agentId", agent}}));
    EXPECT_EQ((*status)["screenRecording"], display.has_value()) << display.value_or("(none)");
    EXPECT_EQ((*status)["accessibility"], false);
  }
}

}  // namespace
}  // namespace pellakin::e2e
