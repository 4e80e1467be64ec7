// The warm pool with the scripted claude program in its keep-alive mode: real processes, parked,
// taken and ended by their watching tasks.
#include "engine/src/turn/claude/warm_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/warm_claude.hpp"

namespace pellakin::turn {
namespace {

using namespace pellakin::testing;

class WarmPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("scenario.json", R"({"session_id": "sess-1", "steps": [{"text": "hello"}, {"done": {}}]})");
  }
  void TearDown() override {
    // Whatever is still parked goes with the test.
    std::vector<core::WarmProcess> left;
    {
      std::lock_guard lock(core_->warm_processes->mutex);
      for (auto& [k, e] : core_->warm_processes->entries) left.push_back(std::move(e));
      core_->warm_processes->entries.clear();
    }
    for (auto& e : left) core::kill_process_entry(e);
  }

  std::size_t parked() {
    std::lock_guard lock(core_->warm_processes->mutex);
    return core_->warm_processes->entries.size();
  }
  std::vector<Json> log() {
    std::vector<Json> out;
    auto text = testing::read_file(dir_ / "log.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      if (auto v = json::parse(text.substr(start, nl - start))) out.push_back(*v);
      start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  std::size_t starts() {
    std::size_t n = 0;
    for (const auto& r : log()) n += r.contains("args");
    return n;
  }

  // A line on a program's input: it starts a turn nobody reads.
  static void write_stray(const std::shared_ptr<StdinHandle>& input) {
    rt::block_on([&]() -> rt::Task<void> {
      auto lock = input->try_lock();
      EXPECT_TRUE(lock);
      std::vector<pipeline::ImageBlock> none;
      auto writing = lock->write_all(pipeline::steer_message_json("stray", none),
                                     std::chrono::steady_clock::now() + std::chrono::seconds(5));
      EXPECT_TRUE(co_await std::move(writing));
    }());
  }

  // Starts a program, plays one turn on it and parks it.
  pid_t start_and_park(const core::WarmProcessKey& key, const std::string& model, int64_t task) {
    auto cmd = claude_command(dir_, model, task);
    auto p = start_program(cmd);
    pid_t pid = p->child.pid();
    rt::block_on(play_turn(*core_, *p, steer_key(key.first, task), "first"));
    park_warm_process(*core_, key, command_fingerprint(cmd), "sess-1", std::move(p));
    return pid;
  }

  testing::TempDir dir_;
  core::CorePtr core_ = std::make_shared<core::Core>();
};

TEST_F(WarmPoolTest, NextTurnOfTheChatReusesTheParkedProgram) {
  core::WarmProcessKey key{"a1", 7};
  pid_t pid = start_and_park(key, "opus", 100);
  EXPECT_EQ(parked(), 1u);

  // The next turn's launch differs only in the bridge's task id and the resumed session.
  auto next = claude_command(dir_, "opus", 101);
  next.arg("--resume").arg("sess-1");
  auto fp = command_fingerprint(next);
  EXPECT_EQ(fp.task_alias, 101);
  auto taken = rt::block_on(take_warm_process(core_, key, fp.value, "sess-1"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->process->child.pid(), pid);
  EXPECT_EQ(taken->launch_task, 100);
  EXPECT_EQ(parked(), 0u);

  // The bridge of the reused program still says task 100: its requests belong to task 101.
  set_task_alias(*core_, *taken->launch_task, 101);
  EXPECT_EQ(core_->ipc.task_replacements.snapshot(), (std::map<int64_t, int64_t>{{100, 101}}));
  auto lines = rt::block_on(play_turn(*core_, *taken->process, steer_key("a1", 101), "second"));
  EXPECT_FALSE(lines.empty());
  remove_task_alias(*core_, 100);
  EXPECT_TRUE(core_->ipc.task_replacements.snapshot().empty());

  // Parked again, it keeps the task id its bridge was started with.
  park_warm_process(*core_, key, fp, "sess-1", std::move(taken->process));
  auto again = rt::block_on(take_warm_process(core_, key, fp.value, "sess-1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->process->child.pid(), pid);
  EXPECT_EQ(again->launch_task, 100);

  EXPECT_EQ(starts(), 1u);
  std::vector<std::string> inputs;
  for (const auto& r : log())
    if (r.contains("stdin")) inputs.push_back(r["stdin"].get<std::string>());
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_THAT(inputs[1], ::testing::HasSubstr("\"second\""));
  rt::block_on(stop_warm_process(*again->process));
}

TEST_F(WarmPoolTest, AnotherLaunchOrSessionStopsTheParkedProgram) {
  struct Case {
    const char* name;
    std::string model;
    std::string session;
  };
  for (const Case& c : {Case{"model", "sonnet", "sess-1"}, Case{"session", "opus", "sess-2"}}) {
    SCOPED_TRACE(c.name);
    core::WarmProcessKey key{"a1", std::nullopt};
    pid_t pid = start_and_park(key, "opus", 5);
    auto fp = command_fingerprint(claude_command(dir_, c.model, 6));
    auto taken = rt::block_on(take_warm_process(core_, key, fp.value, c.session));
    EXPECT_FALSE(taken);
    EXPECT_EQ(parked(), 0u);
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  }
  // Nothing parked for the key: nothing to take.
  auto fp = command_fingerprint(claude_command(dir_, "opus", 6));
  EXPECT_FALSE(rt::block_on(take_warm_process(core_, {"a1", std::nullopt}, fp.value, "sess-1")));
}

TEST_F(WarmPoolTest, IdleOutputOrExitEndsTheParkedProgram) {
  core_->warm_processes->limits.with([](auto& l) { l.idle_limit = std::chrono::milliseconds(100); });
  pid_t idle = start_and_park({"idle", 1}, "opus", 1);
  EXPECT_TRUE(eventually([&] { return process_gone(idle); }));
  EXPECT_TRUE(eventually([&] { return parked() == 0; }));

  core_->warm_processes->limits.with([](auto& l) { l.idle_limit = std::chrono::hours(1); });
  // A line on the idle program's input starts a turn nobody reads: it is no longer trusted.
  auto cmd = claude_command(dir_, "opus", 2);
  auto p = start_program(cmd);
  pid_t talkative = p->child.pid();
  auto input = p->stdin;
  rt::block_on(play_turn(*core_, *p, "t#2", "first"));
  park_warm_process(*core_, {"talk", 1}, command_fingerprint(cmd), "sess-1", std::move(p));
  write_stray(input);
  EXPECT_TRUE(eventually([&] { return process_gone(talkative); }));
  EXPECT_TRUE(eventually([&] { return parked() == 0; }));

  // A program killed from outside while parked.
  pid_t killed = start_and_park({"dies", 1}, "opus", 3);
  ::kill(killed, SIGKILL);
  EXPECT_TRUE(eventually([&] { return parked() == 0 && process_gone(killed); }));
}

TEST_F(WarmPoolTest, OutputWaitingAtATakeIsNotHandedOver) {
  // The program wrote while parked, its line there when the take comes: whether the watching
  // task reads it first or sees it in the same pass as the take, the program is not handed over.
  for (int round = 0; round < 5; ++round) {
    auto cmd = claude_command(dir_, "opus", 10 + round);
    auto p = start_program(cmd);
    pid_t pid = p->child.pid();
    auto input = p->stdin;
    rt::block_on(play_turn(*core_, *p, steer_key("out", 10 + round), "first"));
    write_stray(input);
    LineReader& reader = *p->reader;
    EXPECT_TRUE(eventually([&] { return reader.has_unread_output(); }));
    park_warm_process(*core_, {"out", 1}, command_fingerprint(cmd), "sess-1", std::move(p));
    auto taken = rt::block_on(take_warm_process(core_, {"out", 1}, command_fingerprint(cmd).value, "sess-1"));
    EXPECT_FALSE(taken) << "round " << round;
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  }
}

TEST_F(WarmPoolTest, ParkReplacesTheKeyAndEvictsTheOldestBeyondThree) {
  pid_t first = start_and_park({"a", 1}, "opus", 1);
  pid_t second = start_and_park({"a", 1}, "opus", 2);
  EXPECT_TRUE(eventually([&] { return process_gone(first); }));
  EXPECT_EQ(parked(), 1u);
  start_and_park({"b", 1}, "opus", 3);
  start_and_park({"c", std::nullopt}, "opus", 4);
  start_and_park({"d", 1}, "opus", 5);
  EXPECT_EQ(parked(), 3u);
  EXPECT_TRUE(eventually([&] { return process_gone(second); }));
  std::lock_guard lock(core_->warm_processes->mutex);
  EXPECT_EQ(core_->warm_processes->entries.count({"a", 1}), 0u);
}

TEST_F(WarmPoolTest, AgentStopEndsItsParkedPrograms) {
  pid_t pid = start_and_park({"gone", 3}, "opus", 9);
  std::vector<core::WarmProcess> taken;
  {
    std::lock_guard lock(core_->warm_processes->mutex);
    auto it = core_->warm_processes->entries.find({"gone", 3});
    ASSERT_NE(it, core_->warm_processes->entries.end());
    taken.push_back(std::move(it->second));
    core_->warm_processes->entries.erase(it);
  }
  set_task_alias(*core_, 9, 10);
  for (auto& e : taken) core::kill_process_entry(e);
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  // The watching task dropped the alias of the program it stopped.
  EXPECT_TRUE(eventually([&] { return core_->ipc.task_replacements.snapshot().empty(); }));
}

TEST(CommandFingerprint, SeesEverythingButTheSessionAndTheBridgeTask) {
  testing::TempDir dir;
  auto base = [&] { return claude_command(dir, "opus", 1); };
  auto fp = command_fingerprint(base());
  EXPECT_EQ(fp.task_alias, 1);
  EXPECT_EQ(command_fingerprint(base().arg("--resume").arg("s2")).value,
            command_fingerprint(base().arg("--resume").arg("s3")).value);
  EXPECT_EQ(command_fingerprint(claude_command(dir, "opus", 42)).value, fp.value);
  EXPECT_EQ(command_fingerprint(base().arg("--resume")).value, fp.value);  // a trailing --resume alone

  auto other_servers = base();
  Json mcp = {{"mcpServers", {{"pellakin", {{"command", "/usr/bin/true"}, {"args", {"mcp", "--task", "1"}}}},
                              {"extra", {{"command", "/bin/cat"}}}}}};
  other_servers.arg("--mcp-config").arg(json::write(mcp));
  struct Case {
    const char* name;
    process::Command command;
  };
  std::vector<Case> differ;
  differ.push_back({"model", claude_command(dir, "sonnet", 1)});
  differ.push_back({"flag", base().arg("--verbose")});
  differ.push_back({"env", base().env("EXTRA", "1")});
  differ.push_back({"removed env", base().env_remove("PK_FAKE_LOG")});
  differ.push_back({"folder", base().cwd("/tmp")});
  differ.push_back({"servers", other_servers});
  for (auto& c : differ) EXPECT_NE(command_fingerprint(c.command).value, fp.value) << c.name;

  // A configuration given as a file path is fed as it is.
  process::Command by_path("claude");
  by_path.args({"--mcp-config", "/tmp/mcp-1.json"});
  process::Command other_path("claude");
  other_path.args({"--mcp-config", "/tmp/mcp-2.json"});
  EXPECT_FALSE(command_fingerprint(by_path).task_alias);
  EXPECT_NE(command_fingerprint(by_path).value, command_fingerprint(other_path).value);
}

// The engine writes its bridge's configuration to a fresh file for each run (it holds the run's
// token): given the file's text, two runs that differ only in path, token and task match.
TEST(CommandFingerprint, EnginesOwnConfigFileCountsByContentWithoutTokenAndTask) {
  auto document = [](const char* token, int task, const char* server) {
    Json mcp = {{"mcpServers",
                 {{"pellakin",
                   {{"command", "/opt/pellakin"}, {"args", {"mcp", "--task", std::to_string(task)}},
                    {"env", {{"PELLAKIN_BRIDGE_TOKEN", token}}}}},
                  {"docs", {{"command", server}}}}}};
    return json::write(mcp);
  };
  auto launch = [](const char* path) {
    process::Command cmd("claude");
    cmd.args({"-p", "--mcp-config", path});
    return cmd;
  };
  auto first = command_fingerprint(launch("/data/mcp-1.json"), document("aaaa", 5, "/bin/docs"));
  auto second = command_fingerprint(launch("/data/mcp-2.json"), document("bbbb", 6, "/bin/docs"));
  EXPECT_EQ(first.value, second.value);
  EXPECT_EQ(first.task_alias, 5);
  EXPECT_NE(command_fingerprint(launch("/data/mcp-2.json"), document("bbbb", 6, "/bin/other")).value, first.value);
  // Text that is not JSON: the path counts.
  EXPECT_NE(command_fingerprint(launch("/data/mcp-1.json"), std::string("garbled")).value,
            command_fingerprint(launch("/data/mcp-2.json"), std::string("garbled")).value);
}

// A walled launch names the file twice: after --mcp-config, and in the walls' parameter that lets
// the run read it, there in its canonical form (the data folder may be reached through a link).
TEST(CommandFingerprint, TheWallsParameterOfTheRunsFileCountsByContentToo) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "data.real" / "run");
  std::filesystem::create_directory_symlink("data.real", dir / "data");
  auto launch = [&](const std::string& name, const std::string& other_param = "/srv/kept") {
    const auto linked = (dir / "data" / "run" / name).string();
    process::Command cmd("/opt/pk-sandbox-exec");
    cmd.args({"-D", "P0=" + other_param, "-D", "P1=" + (std::filesystem::canonical(dir / "data.real") / "run" / name).string(),
              "-p", "(version 1)", "claude", "-p", "--mcp-config", linked});
    return cmd;
  };
  const std::string text = R"({"mcpServers":{"pellakin":{"command":"/opt/pellakin","args":["mcp","--task","5"]}}})";
  const auto first = command_fingerprint(launch("mcp-1.json"), text);
  EXPECT_EQ(command_fingerprint(launch("mcp-2.json"), text).value, first.value);
  EXPECT_EQ(first.task_alias, 5);
  EXPECT_NE(command_fingerprint(launch("mcp-2.json", "/srv/other"), text).value, first.value);
  EXPECT_NE(command_fingerprint(launch("mcp-2.json"), R"({"mcpServers":{}})").value, first.value);
}

// A kept program's bridge token stays valid while its hold lives.
TEST(BridgeTokenHold, ForgetsTheTokenWhenItGoes) {
  auto core = std::make_shared<core::Core>();
  core->ipc.bridge_tokens.with([](auto& tokens) { tokens["tok-1"] = core::BridgeIdentity{}; });
  {
    BridgeTokenHold hold(core, "tok-1");
    EXPECT_TRUE(core->ipc.bridge_tokens.with([](auto& tokens) { return tokens.contains("tok-1"); }));
  }
  EXPECT_FALSE(core->ipc.bridge_tokens.with([](auto& tokens) { return tokens.contains("tok-1"); }));
}

TEST(CommandFingerprint, ReadsTheBridgeTaskInItsForms) {
  struct Case {
    Json args;
    std::optional<int64_t> alias;
  };
  for (const auto& c : {Case{Json::array({"--task", 12}), 12}, Case{Json::array({"--task", "+12"}), 12},
                        Case{Json::array({"--task", "-3"}), -3}, Case{Json::array({"--task", "12x"}), std::nullopt},
                        Case{Json::array({"--task", 18446744073709551615ULL}), std::nullopt},
                        Case{Json::array({"--task"}), std::nullopt}}) {
    SCOPED_TRACE(json::write(c.args));
    process::Command cmd("claude");
    Json mcp = {{"mcpServers", {{"pellakin", {{"command", "x"}, {"args", c.args}}}}}};
    cmd.args({"--mcp-config", json::write(mcp)});
    EXPECT_EQ(command_fingerprint(cmd).task_alias, c.alias);
  }
}

}  // namespace
}  // namespace pellakin::turn
