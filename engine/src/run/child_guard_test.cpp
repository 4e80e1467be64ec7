#include "engine/src/run/child_guard.hpp"
#include "engine/src/run/child_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/fs/files.hpp"
#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/process_group.hpp"
#include "engine/src/run/run_body.hpp"
#include "engine/testing/run_fixture.hpp"

namespace pellakin::run {
namespace {

using pellakin::testing::RunFixture;

// Live (not zombie) processes of the group; a group id below 2 is a fault of the test itself.
int live_in_group(pid_t group) {
  if (group < 2) throw std::logic_error("not a process group of a child");
  return pellakin::testing::live_in_group(group);
}

// A shell that leads its own group and leaves a second process in it.
process::Child spawn_group() {
  process::Command cmd("/bin/sh");
  cmd.arg("-c").arg("sleep 300 & exec sleep 300").new_process_group(true);
  cmd.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto child = cmd.spawn();
  if (!child) throw std::runtime_error(child.error());
  for (int i = 0; i < 500 && live_in_group(child->pid()) < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::move(*child);
}

bool group_ends(process::Child& child) {
  pid_t group = child.pid();  // the child forgets its id once reaped
  (void)child.wait();
  for (int i = 0; i < 500 && live_in_group(group) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return live_in_group(group) == 0;
}

TEST(ChildProcessGuard, StoppingATaskOrAnAgentEndsExactlyItsChildren) {
  RunFixture f;
  f.add_agent("a");
  f.add_agent("b");
  int64_t thread = f.add_thread("a");
  int64_t task = f.add_task("a", thread);
  int64_t other_task = f.add_task("a");
  auto t1 = spawn_group(), t2 = spawn_group(), sibling = spawn_group(), stranger = spawn_group();
  auto g1 = register_child_process(f.core(), child_key("a", thread, task, t1.pid()), t1.pid());
  auto g2 = register_child_process(f.core(), child_key("a", thread, task, t2.pid()), t2.pid());
  auto g3 = register_child_process(f.core(), child_key("a", std::nullopt, other_task, sibling.pid()), sibling.pid());
  auto g4 = register_child_process(f.core(), child_key("b", std::nullopt, 99, stranger.pid()), stranger.pid());

  EXPECT_TRUE(stop_task_children(f.core(), task));
  EXPECT_TRUE(group_ends(t1));
  EXPECT_TRUE(group_ends(t2));
  EXPECT_EQ(live_in_group(sibling.pid()), 2);
  EXPECT_EQ(live_in_group(stranger.pid()), 2);
  EXPECT_EQ(f.core().one_shot_children.with([](auto& m) { return m.size(); }), 2u);

  EXPECT_EQ(end_agent_children(f.core(), "a"), 1u);
  EXPECT_TRUE(group_ends(sibling));
  EXPECT_EQ(live_in_group(stranger.pid()), 2);
  EXPECT_FALSE(stop_task_children(f.core(), 12345));
  g4.end();  // armed: its group goes too
  EXPECT_TRUE(group_ends(stranger));
  EXPECT_EQ(f.core().one_shot_children.with([](auto& m) { return m.size(); }), 0u);
}

TEST(ChildProcessGuard, EndingKeepsANewerEntryAndDisarmedOrEmptyGuardsSignalNothing) {
  RunFixture f;
  auto old_child = spawn_group(), newer = spawn_group(), kept = spawn_group();
  auto old_guard = register_child_process(f.core(), "k", old_child.pid());
  auto newer_guard = register_child_process(f.core(), "k", newer.pid());  // same key, newer child
  old_guard.end();
  EXPECT_TRUE(group_ends(old_child));
  EXPECT_EQ(f.core().one_shot_children.with([](auto& m) { return m.at("k"); }), newer.pid());

  auto disarmed = register_child_process(f.core(), "d", kept.pid());
  disarmed.disarm();
  disarmed.end();
  EXPECT_EQ(live_in_group(kept.pid()), 2);
  EXPECT_FALSE(f.core().one_shot_children.with([](auto& m) { return m.contains("d"); }));

  // Ids 0, 1 and negative ones are never signalled; their entries still go.
  for (pid_t bad : {0, 1, -1}) {
    auto g = register_child_process(f.core(), "bad", bad);
    g.end();
    EXPECT_FALSE(f.core().one_shot_children.with([](auto& m) { return m.contains("bad"); }));
  }
  ChildProcessGuard empty;
  empty.end();
  newer_guard.end();
  EXPECT_TRUE(group_ends(newer));
  ASSERT_TRUE(process::kill_process_group(kept.pid()));
  EXPECT_TRUE(group_ends(kept));
}

TEST(RegisterAgentProgram, OwnsItsGroupUntilItsGuardEnds) {
  RunFixture f;
  auto program = spawn_group();
  auto owners = [&] { return f.core().process_owner_map.snapshot(); };
  {
    auto guard = register_agent_program(f.core(), "a", std::nullopt, 7, program.pid());
    EXPECT_EQ(owners(), (std::map<pid_t, std::string>{{program.pid(), "a"}}));
    EXPECT_TRUE(f.core().one_shot_children.with([&](auto& m) { return m.contains(child_key("a", std::nullopt, 7, program.pid())); }));
    guard.disarm();  // a program that ended by itself or was parked
  }
  EXPECT_TRUE(owners().empty());
  // 0 and 1 would make the kernel's threads and init the agent's.
  for (pid_t bad : {0, 1, -1}) {
    auto g = register_agent_program(f.core(), "a", std::nullopt, 8, bad);
    EXPECT_TRUE(owners().empty()) << bad;
  }
  ASSERT_TRUE(process::kill_process_group(program.pid()));
  EXPECT_TRUE(group_ends(program));
}

// A run that sees its program end must already find the stop, or it ends failed: the test
// holds the process table, which the ending of the programs needs, until the signal has closed.
TEST(StopTaskRun, ClosesTheStopSignalBeforeItEndsThePrograms) {
  RunFixture f;
  f.add_agent("a");
  int64_t task = f.add_task("a");
  auto [sender, stop] = core::one_shot<Json>();
  f.core().live_turns.with([&](auto& map) {
    core::LiveTurn entry;
    entry.signal = std::move(sender);
    map.insert_or_assign(task, std::move(entry));
  });
  auto program = spawn_group();
  auto guard = register_agent_program(f.core(), "a", std::nullopt, task, program.pid());
  std::thread stopper;
  bool closed_first = f.core().one_shot_children.with([&](auto&) {
    stopper = std::thread([&] { stop_task_run(f.core(), task); });
    for (int i = 0; i < 500 && !stop.ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return stop.ready();
  });
  stopper.join();
  EXPECT_TRUE(closed_first);
  EXPECT_TRUE(group_ends(program));
}

// The record is rewritten in place: a shorter one over a longer one, and one made again after
// the file was removed under the engine, still names exactly the groups left running, which the
// next start then ends.
TEST(ChildRecord, RewrittenInPlaceItNamesExactlyTheGroupsLeftForTheNextStart) {
  RunFixture f;
  const auto data = f.core().data_dir;
  const auto file = data / "running-children";
  auto gone1 = spawn_group(), gone2 = spawn_group(), left = spawn_group(), later = spawn_group();
  record_child_group(data, gone1.pid());
  record_child_group(data, gone2.pid());
  record_child_group(data, left.pid());
  const auto longest = std::filesystem::file_size(file);
  forget_child_group(data, gone1.pid());
  forget_child_group(data, gone2.pid());
  auto names = [&](pid_t group) {
    return fs::read_file(file).value_or("").find("\n" + std::to_string(group) + " ") != std::string::npos;
  };
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !names(gone1.pid()) && !names(gone2.pid()); }));
  EXPECT_TRUE(names(left.pid()));
  EXPECT_EQ(std::filesystem::file_size(file), longest);  // padded, never cut short

  std::filesystem::remove(file);
  record_child_group(data, later.pid());
  EXPECT_TRUE(names(left.pid()));
  EXPECT_TRUE(names(later.pid()));

  EXPECT_EQ(end_children_of_last_engine(data), 4u);  // two processes in each of the two groups
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(group_ends(left));
  EXPECT_TRUE(group_ends(later));
  EXPECT_EQ(live_in_group(gone1.pid()), 2);
  EXPECT_EQ(live_in_group(gone2.pid()), 2);
  ASSERT_TRUE(process::kill_process_group(gone1.pid()));
  ASSERT_TRUE(process::kill_process_group(gone2.pid()));
  EXPECT_TRUE(group_ends(gone1));
  EXPECT_TRUE(group_ends(gone2));
}

}  // namespace
}  // namespace pellakin::run
