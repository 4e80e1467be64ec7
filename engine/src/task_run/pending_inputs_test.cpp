// A steering text written into a running claude turn that the program never echoed back did not
// reach it: the turn leaves it in the task's pending inputs, and the run takes it from there.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/testing/chat_engine.hpp"
#include "engine/src/run/task_live_record.hpp"
#include "engine/src/task_run/run_engine_setup.hpp"
#include "engine/src/turn/provider_turn.hpp"
#include "engine/src/turn/claude/steer_channel.hpp"

namespace pellakin::task_run {
namespace {

using namespace std::chrono_literals;

TEST(PendingInputs, AnUnechoedSteeringTextOutlivesTheTurnAndTheRunTakesIt) {
  struct Row {
    bool echoed;
    std::vector<std::string> left;
  } rows[] = {{true, {}}, {false, {"also check the tests"}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.echoed ? "echoed" : "not echoed");
    pellakin::testing::ChatEngine engine;
    auto& core = engine.core();
    core.claude_program = std::string(PELLAKIN_FAKES_DIR) + "/fake_claude";
    core.child_path.with([](auto& p) { p = "/usr/bin:/bin"; });
    engine.add_agent("a1");
    engine.exec("UPDATE agents SET workspace = '" + engine.dir().path().string() + "' WHERE id = 'a1'");
    engine.add_thread(7, "a1");
    // The program waits for a second input line (the steering text) before it ends its turn.
    engine.dir().write("scenario.json", std::string(R"({"read_input": true, "replay": )") +
                                            (row.echoed ? "true" : "false") +
                                            R"(, "steps": [{"text": "working"}, {"wait_input": 2}, {"done": {}}]})");
    ::setenv("PK_FAKE_SCENARIO", (engine.dir() / "scenario.json").c_str(), 1);
    ::setenv("PK_FAKE_LOG", (engine.dir() / "fake.log").c_str(), 1);

    run::Task task;
    task.id = engine.add_task("a1", 7, "running");
    task.agent_id = "a1";
    task.prompt = "look around";
    task.status = "running";
    task.thread_id = 7;
    auto agent = agent::load_agent(engine.db(), "a1");
    ASSERT_TRUE(agent && *agent);
    auto [sender, receiver] = core::one_shot<Json>();
    turn::TurnInput input;
    input.prompt = task.prompt;
    auto job = [&]() -> rt::Task<std::string> {
      co_return co_await turn::run_provider_turn(engine.core_ptr(), **agent, task, input, receiver);
    };
    auto turn_done = rt::spawn_future(job());

    const std::string key = turn::steer_key("a1", task.id);
    bool open = false;
    for (int i = 0; i < 3000 && !open; ++i) {
      open = core.steer_channels.with([&](const auto& m) { return m.contains(key); });
      if (!open) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(open) << "the turn never opened its steering channel";
    auto steer = [&]() -> rt::Task<bool> {
      std::vector<pipeline::ImageBlock> no_images;
      co_return co_await turn::write_steer(engine.core_ptr(), key, "also check the tests", std::move(no_images));
    };
    EXPECT_TRUE(rt::block_on(steer()));
    EXPECT_EQ(turn_done.get(), "done");

    EXPECT_FALSE(core.steer_channels.with([&](const auto& m) { return m.contains(key); }));
    EXPECT_EQ(run::pending_inputs_of(core, task.id), row.left);
    // The run's end takes them out, so they are delivered once.
    EXPECT_EQ(make_run_engine(TurnServices{}).take_undelivered(core, "a1", task.id), row.left);
    EXPECT_TRUE(run::pending_inputs_of(core, task.id).empty());
    ::unsetenv("PK_FAKE_SCENARIO");
    ::unsetenv("PK_FAKE_LOG");
  }
}

}  // namespace
}  // namespace pellakin::task_run
