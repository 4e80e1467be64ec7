#pragma once
// Tests only: the scripted claude program in its keep-alive mode, started as a claude turn
// starts it (stream-json in and out, its own process group), and one turn played on it.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/process_group.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/pipeline/steer.hpp"
#include "engine/src/turn/claude/steer_channel.hpp"
#include "engine/src/turn/claude/warm_pool.hpp"

namespace pellakin::testing {

inline std::string fake_claude() { return std::string(PELLAKIN_FAKES_DIR) + "/fake_claude"; }

// The command of one claude launch; `mcp_task` is the bridge's task id in its MCP configuration.
inline process::Command claude_command(const TempDir& dir, const std::string& model, int64_t mcp_task,
                                       const std::string& scenario = "scenario.json") {
  process::Command c(fake_claude());
  Json mcp = {{"mcpServers",
               {{"pellakin", {{"command", "/usr/bin/true"}, {"args", {"mcp", "--task", std::to_string(mcp_task)}}}}}}};
  c.args({"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--replay-user-messages",
          "--model", model, "--mcp-config", json::write(mcp)});
  c.env("PK_FAKE_KEEP_ALIVE", "1")
      .env("PK_FAKE_LOG", (dir / "log.jsonl").string())
      .env("PK_FAKE_SCENARIO", (dir / scenario).string())
      .std_in(process::Stdio::pipe)
      .std_out(process::Stdio::pipe)
      .std_err(process::Stdio::pipe);
  return c;
}

inline std::unique_ptr<turn::WarmProcess> start_program(const process::Command& command) {
  auto child = command.spawn();
  if (!child) {
    ADD_FAILURE() << child.error();
    return nullptr;
  }
  auto p = std::make_unique<turn::WarmProcess>();
  p->process_group = child->pgid();
  p->stdin = turn::StdinHandle::make(std::move(child->stdin_pipe()));
  p->reader = std::make_unique<turn::LineReader>(
      boost::asio::posix::stream_descriptor(rt::executor(), child->stdout_pipe().release()));
  p->stderr_capture = turn::start_shared_stderr_capture(std::move(child->stderr_pipe()));
  p->child = std::move(*child);
  return p;
}

// Writes the prompt through a new steering channel and reads until the program's result line.
// Gives the output lines; the channel's input is handed back (kept open) at the end.
inline rt::Task<std::vector<std::string>> play_turn(core::Core& core, turn::WarmProcess& p, std::string key,
                                                   std::string prompt) {
  std::vector<pipeline::ImageBlock> none;
  turn::open_steer_channel(core, key, p.stdin, pipeline::steer_message_json(prompt, none));
  std::vector<std::string> lines;
  for (;;) {
    auto line = co_await p.reader->read_next_line();
    auto* text = std::get_if<std::string>(&line);
    if (!text) break;
    lines.push_back(*text);
    auto v = json::parse(*text);
    if (v && v->is_object() && v->value("type", "") == "result") break;
  }
  auto keeping = turn::keep_steer_input(core, key);
  EXPECT_TRUE(co_await std::move(keeping));
  co_return lines;
}

}  // namespace pellakin::testing
