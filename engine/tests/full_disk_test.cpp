// A full disk under `pellakin serve`: every write command answers the disk's error and stores
// nothing, and once there is room again the next row takes the next id. The data folder is a
// small tmpfs of its own (mounting needs root; elsewhere the test is skipped).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

// Writes until the file system has no room left.
void fill_up(const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(1 << 16, 'f');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

TEST(FullDisk, WriteCommandsAnswerTheDiskIsFullAndTheNextRowTakesTheNextId) {
  std::string mount_error;
  std::filesystem::path mounted;
  ClaudeServe road(R"({"steps": []})", {}, std::nullopt, [&](const std::filesystem::path& data) {
    if (::mount("tmpfs", data.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0700") == 0) mounted = data;
    else mount_error = std::strerror(errno);
  });
  // Stopped and unmounted before the temporary folder goes, whatever happens below.
  struct Unmount {
    ClaudeServe& road;
    std::filesystem::path& at;
    ~Unmount() {
      if (at.empty()) return;
      road.stop(SIGTERM);
      ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{road, mounted};
  if (mounted.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount_error;
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string agent = road.add_agent("Fay");
  ASSERT_FALSE(agent.empty());
  auto id_of = [](const std::optional<Json>& v) { return v && v->contains("id") ? (*v)["id"].get<int64_t>() : -1; };
  const int64_t section = id_of(road.rpc("create_section", Json{{"name", "Kept"}}));
  const int64_t memory = id_of(road.rpc("add_memory", Json{{"agentId", agent}, {"text", "kept"}}));
  const int64_t thread = id_of(road.rpc("create_thread", Json{{"agentId", agent}}));
  ASSERT_TRUE(section > 0 && memory > 0 && thread > 0);

  {
    // Every write from here needs new room: the log starts again from nothing, then the disk fills.
    auto db = road.db();
    ASSERT_TRUE(db.exec("PRAGMA busy_timeout = 5000"));
    auto truncated = db.query_value<int64_t>("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(truncated && *truncated && **truncated == 0) << "the log stayed busy";
  }
  fill_up(road.data() / "filler");

  const std::vector<std::pair<std::string, Json>> writes = {
      {"create_section", {{"name", "Lost"}}},
      {"rename_section", {{"id", section}, {"name", "Lost"}}},
      {"set_section_collapsed", {{"id", section}, {"collapsed", true}}},
      {"add_memory", {{"agentId", agent}, {"text", "lost"}}},
      {"update_memory", {{"id", memory}, {"text", "lost"}}},
      {"create_thread", {{"agentId", agent}, {"title", "Lost"}}},
      {"rename_thread", {{"id", thread}, {"title", "Lost"}}},
      {"archive_thread", {{"id", thread}, {"archived", true}}},
  };
  for (const auto& [command, args] : writes) {
    SCOPED_TRACE(command);
    EXPECT_EQ(road.rpc_error(command, args), "database or disk is full");
  }

  std::filesystem::remove(road.data() / "filler");
  EXPECT_EQ(id_of(road.rpc("create_section", Json{{"name", "Next"}})), section + 1);
  auto db = road.db();
  EXPECT_EQ(ClaudeServe::sql_value(db, "SELECT COUNT(*) FROM sections"), 2);
  EXPECT_EQ(ClaudeServe::sql_value(db, "SELECT COUNT(*) FROM memories WHERE text = 'lost'"), 0);
  EXPECT_EQ(ClaudeServe::sql_value(db, "SELECT COUNT(*) FROM threads WHERE title = 'Lost' OR archived = 1"), 0);
  EXPECT_EQ(ClaudeServe::sql_value(db, "SELECT COUNT(*) FROM sections WHERE name = 'Lost' OR collapsed = 1"), 0);
}

}  // namespace
}  // namespace pellakin::e2e
