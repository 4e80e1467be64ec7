// Steering a running turn of the scripted claude program: the lines that reach its standard
// input, the pending texts until they are echoed, and the refusals of a closed channel.
#include "engine/src/turn/claude/steer_channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/warm_claude.hpp"

namespace pellakin::turn {
namespace {

using namespace pellakin::testing;

class SteerChannelTest : public ::testing::Test {
 protected:
  std::vector<std::string> inputs() {
    std::vector<std::string> out;
    auto text = testing::read_file(dir_ / "log.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      auto v = json::parse(text.substr(start, nl - start));
      if (v && v->contains("stdin")) out.push_back((*v)["stdin"].get<std::string>());
      start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  std::vector<std::string> pending(const std::string& key) {
    return core_->steer_channels.with([&](auto& t) {
      auto it = t.find(key);
      return it == t.end() ? std::vector<std::string>{} : it->second.pending;
    });
  }

  testing::TempDir dir_;
  core::CorePtr core_ = std::make_shared<core::Core>();
};

TEST_F(SteerChannelTest, ASteerDuringTheTurnReachesTheProgramAsOneUserLine) {
  // The program streams, then waits for a second input line before it ends its turn.
  dir_.write("scenario.json",
             R"({"steps": [{"text": "working"}, {"wait_input": 2}, {"text": "noted"}, {"done": {}}]})");
  auto p = start_program(claude_command(dir_, "opus", 4));
  std::string key = steer_key("a1", 4);
  EXPECT_EQ(key, "a1#4");
  std::vector<pipeline::ImageBlock> none;
  EXPECT_FALSE(steer_channel_open(*core_, "a1", 4));
  open_steer_channel(*core_, key, p->stdin, pipeline::steer_message_json("first prompt", none));
  EXPECT_TRUE(steer_channel_open(*core_, "a1", 4));
  EXPECT_FALSE(steer_channel_open(*core_, "a2", 4));

  bool steered = false, echoed = false, ended_early = false;
  rt::block_on([&]() -> rt::Task<void> {
    for (;;) {
      auto line = co_await p->reader->read_next_line();
      auto* text = std::get_if<std::string>(&line);
      if (!text) co_return;
      auto v = json::parse(*text);
      if (!v || !v->is_object()) continue;
      std::string type = v->value("type", "");
      if (type == "stream_event" && !steered) {
        auto delivering = write_steer(core_, key, "also check the tests", {});
        steered = co_await std::move(delivering);
        EXPECT_EQ(pending(key), std::vector<std::string>{"also check the tests"});
        // Pending: the turn may not end yet.
        ended_early = close_steer_channel(*core_, key, false);
      }
      if (type == "user" && v->value("isReplay", false)) {
        std::string echo = json::write((*v)["message"]);
        if (echo.find("also check") != std::string::npos) echoed = true;
        clear_echoed_steers(*core_, key, echo);
      }
      if (type == "result") co_return;
    }
  }());
  EXPECT_TRUE(steered);
  EXPECT_FALSE(ended_early);
  EXPECT_TRUE(echoed);
  EXPECT_TRUE(pending(key).empty());
  EXPECT_TRUE(close_steer_channel(*core_, key, false));
  EXPECT_FALSE(steer_channel_open(*core_, "a1", 4));
  EXPECT_TRUE(close_steer_channel(*core_, "a1#404", false));  // no channel

  // Closed: the program sees the end of its input and exits.
  EXPECT_TRUE(p->child.wait());
  auto in = inputs();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0],
            R"({"message":{"content":[{"text":"first prompt","type":"text"}],"role":"user"},)"
            R"("parent_tool_use_id":null,"type":"user"})");
  EXPECT_EQ(in[1],
            R"({"message":{"content":[{"text":"also check the tests","type":"text"}],"role":"user"},)"
            R"("parent_tool_use_id":null,"type":"user"})");

  // A closed channel takes no more steering; the text stays with the caller.
  EXPECT_FALSE(rt::block_on(write_steer(core_, key, "too late", {})));
  EXPECT_TRUE(pending(key).empty());
  EXPECT_TRUE(take_steer_channel(*core_, key).empty());
  EXPECT_FALSE(rt::block_on(write_steer(core_, key, "no channel", {})));
}

TEST_F(SteerChannelTest, AFailedWriteClosesTheChannelAndGivesTheTextBack) {
  // The program reads its prompt and exits: its input has no reader any more.
  dir_.write("scenario.json", R"({"steps": [{"done": {}}, {"exit": 0}]})");
  auto p = start_program(claude_command(dir_, "opus", 5));
  std::string key = steer_key("a1", 5);
  std::vector<pipeline::ImageBlock> none;
  open_steer_channel(*core_, key, p->stdin, pipeline::steer_message_json("go", none));
  EXPECT_TRUE(p->child.wait());
  EXPECT_FALSE(rt::block_on(write_steer(core_, key, "anyone?", {})));
  auto closed = core_->steer_channels.with([&](auto& t) { return t.at(key).closed; });
  EXPECT_TRUE(closed);
  EXPECT_TRUE(pending(key).empty());
  // Forced closing ends it whatever is pending.
  EXPECT_TRUE(close_steer_channel(*core_, key, true));
}

TEST_F(SteerChannelTest, KeepingTheInputNeedsAnOpenIdleChannel) {
  dir_.write("scenario.json", R"({"steps": [{"done": {}}]})");
  auto p = start_program(claude_command(dir_, "opus", 6));
  std::string key = steer_key("a1", 6);
  std::vector<pipeline::ImageBlock> none;
  auto lines = rt::block_on(play_turn(*core_, *p, key, "first"));  // hands the input back
  EXPECT_FALSE(lines.empty());
  EXPECT_TRUE(core_->steer_channels.with([&](auto& t) { return !t.contains(key); }));

  auto in_table = [&] { return core_->steer_channels.with([&](auto& t) { return t.contains(key); }); };
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(30); };

  // Something pending: not handed back, nothing changed.
  open_steer_channel(*core_, key, p->stdin, pipeline::steer_message_json("second", none));
  core_->steer_channels.with([&](auto& t) { t.at(key).pending.push_back("unanswered"); });
  EXPECT_FALSE(rt::block_on(keep_steer_input(*core_, key)));
  EXPECT_TRUE(in_table());
  core_->steer_channels.with([&](auto& t) { t.at(key).pending.clear(); });

  // A write that holds the input for longer than the wait: not handed back.
  auto held = rt::block_on(p->stdin->lock_until(soon()));  // after the first line's writer
  ASSERT_TRUE(held);
  EXPECT_FALSE(rt::block_on(keep_steer_input(*core_, key)));
  EXPECT_TRUE(in_table());

  // A write that lets go while the keep waits: handed back.
  auto keeping = rt::spawn_future(keep_steer_input(*core_, key));
  held.reset();
  EXPECT_TRUE(keeping.get());
  EXPECT_FALSE(in_table());

  // A closed channel cannot give its input back.
  open_steer_channel(*core_, key, p->stdin, pipeline::steer_message_json("third", none));
  EXPECT_TRUE(close_steer_channel(*core_, key, true));
  EXPECT_FALSE(rt::block_on(keep_steer_input(*core_, key)));
  EXPECT_TRUE(eventually([&] {
    auto polled = p->child.try_wait();
    return polled && *polled;
  }));
}

}  // namespace
}  // namespace pellakin::turn
