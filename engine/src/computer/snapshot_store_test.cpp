#include "engine/src/computer/snapshot_store.hpp"

#include <gtest/gtest.h>

#include "engine/testing/admin_engine.hpp"

namespace pellakin::computer {
namespace {

SnapshotNode element(std::string id, std::string role = "button", std::string name = "OK") {
  SnapshotNode n;
  n.short_id = std::move(id);
  n.role = std::move(role);
  n.name = std::move(name);
  return n;
}

TEST(SnapshotStore, InternalSnapshotsKeepTheAgentsLastRefsValid) {
  testing::AdminEngine engine;
  auto& core = *engine.core();
  const Snapshot shot{"Notes", "w", {element("e1")}, false};
  auto valid = [&](uint64_t id) { return resolve_element_ref(core, "a", id, "e1").has_value(); };
  EXPECT_EQ(store_snapshot(core, "a", shot, false), 1u);
  EXPECT_EQ(store_snapshot(core, "a", shot, false), 2u);
  EXPECT_EQ(resolve_element_ref(core, "a", 1, "e1").error(), "stale ref, snapshot again");
  EXPECT_EQ(resolve_element_ref(core, "a", 2, "e7").error(), "unknown ref, snapshot again");
  store_snapshot(core, "a", shot, true);  // 3
  EXPECT_TRUE(valid(2) && valid(3));
  store_snapshot(core, "a", shot, true);  // 4
  EXPECT_TRUE(valid(2) && valid(4));
  EXPECT_FALSE(valid(3));
  store_snapshot(core, "a", shot, false);  // 5
  EXPECT_TRUE(valid(5));
  EXPECT_FALSE(valid(2) || valid(4));
  EXPECT_EQ(store_snapshot(core, "b", shot, false), 1u);  // numbers are per agent

  for (const char* bad : {"e5", "x.e5", "3.", ".e5"}) EXPECT_FALSE(split_element_ref(bad)) << bad;
  EXPECT_EQ(split_element_ref(" s3.e5 ")->first, 3u);
}

TEST(SnapshotStore, TextHidesSecretsMarksStateAndKeepsToItsBudget) {
  SnapshotNode secret = element("e1", "textfield", "Password");
  secret.value = "hunter2";
  SnapshotNode off = element("e2", "textfield", "Name");
  off.value = "Bob";
  off.placeholder = "Your <name>";
  off.enabled = false;
  const std::string text = render_snapshot(3, Snapshot{"App", "Win", {secret, off}, true});
  EXPECT_EQ(text,
            "<screen-content untrusted>\nsnapshot 3: App - Win\n[3.e1] textfield \"Password\" value=<hidden>\n"
            "[3.e2] textfield \"Name\" value=\"Bob\" hint=\"Your ‹name›\" (disabled)\n"
            "[partial: the app has more elements than were read; pass root=<ref of a group above> to drill into one "
            "area]\n</screen-content>");

  // 40-byte lines: "\n[1.e100] button \"" + name + "\"" with a 21-byte name.
  std::vector<SnapshotNode> many;
  for (int i = 100; i < 400; ++i) many.push_back(element("e" + std::to_string(i), "button", std::string(21, 'n')));
  const std::string cut = render_snapshot(1, Snapshot{"A", "W", many, true});
  EXPECT_NE(cut.find("[1.e348] button"), std::string::npos);  // 249 lines and the header fit
  EXPECT_EQ(cut.find("[1.e349]"), std::string::npos);
  EXPECT_NE(cut.find("[truncated: 51 more elements"), std::string::npos);
  EXPECT_EQ(cut.find("[partial"), std::string::npos);
}

}  // namespace
}  // namespace pellakin::computer
