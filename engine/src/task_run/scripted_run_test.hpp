#pragma once
// Tests only: a task run through scripted provider turns, and the fixtures several run tables share.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/clock.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/agent_record/coding.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/core/runner_mode.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/task_run/run_engine_setup.hpp"
#include "engine/src/task_run/run_task.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/run_fixture.hpp"
#include "engine/testing/task_row.hpp"

namespace pellakin::task_run::test {

using pellakin::testing::RunFixture;

// A stand-in provider turn: answers the scripted words in order, writing an assistant message
// for each, and records what it was given.
struct ScriptedTurn {
  std::vector<std::string> words;
  std::vector<std::string> prompts;
  std::vector<std::optional<std::string>> sessions;
  std::vector<std::string> models;  // provider/model of each turn
  std::function<void(core::Core&, const run::Task&)> during;
  int expired = 0;
  std::string answer = "all set";  // the assistant's reply of a "done" turn

  TurnServices services() {
    TurnServices s;
    s.run_turn = [this](const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                        const turn::TurnInput& input, turn::CancelSignal&) -> rt::Task<std::string> {
      prompts.push_back(input.prompt);
      sessions.push_back(agent.session_id);
      if (during) during(*core, task);
      std::string word = words.empty() ? "done" : words.front();
      if (!words.empty()) words.erase(words.begin());
      if (word == "done") chat::post_agent_message(*core, agent.id, task.thread_id, "assistant", answer);
      if (word == "failed") chat::post_agent_message(*core, agent.id, task.thread_id, "system", "\n  \nModel broke\nmore");
      // "failed:<note>" fails with that note; "tool,failed:<note>" calls a tool first.
      if (word.starts_with("tool,")) {
        chat::post_agent_message(*core, agent.id, task.thread_id, "tool", "Bash: ls");
        word = word.substr(5);
      }
      if (word.starts_with("failed:")) {
        chat::post_agent_message(*core, agent.id, task.thread_id, "system", word.substr(7));
        word = "failed";
      }
      models.push_back(agent.provider + "/" + agent.model.value_or(""));
      co_return word;
    };
    s.note_session_expired = [this](core::Core&, std::string_view, std::optional<int64_t>) { ++expired; };
    return s;
  }
};

struct RunCase {
  RunFixture f;
  ScriptedTurn turn;
  std::vector<std::string> notes;
  std::vector<std::string> queued;
  // The texts that never reached the turn go through the engine's own queueing (into the database).
  bool real_queue = false;

  run::Task claim(int64_t id) {
    f.exec("UPDATE tasks SET status = 'running' WHERE id = " + std::to_string(id));
    return pellakin::testing::task_row(f.core(), id);
  }
  void run(int64_t id) {
    auto services = std::make_shared<RunServices>();
    services->turn = turn.services();
    services->hooks.post_message = [this](core::Core& core, std::string_view agent, std::optional<int64_t> thread,
                                          std::string_view role, std::string_view text) {
      notes.emplace_back(text);
      chat::post_agent_message(core, agent, thread, role, text);
    };
    services->hooks.queue_message = [this](core::Core&, std::string_view, std::optional<int64_t>,
                                           std::string_view text) -> Status {
      queued.emplace_back(text);
      return {};
    };
    if (real_queue) services->hooks.queue_message = make_run_engine(TurnServices{}).queue_message;
    services->hooks.take_undelivered = make_run_engine(TurnServices{}).take_undelivered;
    rt::block_on(run_task(f.ptr(), claim(id), services));
  }
};

inline std::vector<std::string> system_notes(RunFixture& f, int64_t after = 0) {
  return f.core().with_db([&](sqlite::Database& db) {
    std::vector<std::string> out;
    auto st = db.query("SELECT content FROM messages WHERE role = 'system' AND id > ?1 ORDER BY id", after).value();
    while (st.step().value_or(false)) out.push_back(st.text(0));
    return out;
  });
}

// A coding agent in a real repository whose turn edits a file, with a check of its own.
struct CheckedRun {
  RunCase c;
  pellakin::testing::TempDir dir;
  std::filesystem::path ws;
  CheckedRun() {
    ws = pellakin::testing::make_repo(dir / "ws");
    c.f.add_agent("a");
    auto coding = agent::default_agent_coding();
    coding.enabled = true;
    coding.sandbox = false;
    coding.verify_script = "test -f ok.txt";
    coding.allow_commands = {"test"};
    coding.verify_max = 1;
    c.f.core().with_db([&](sqlite::Database& db) {
      (void)db.execute("UPDATE agents SET workspace = ?1, coding_json = ?2 WHERE id = 'a'", ws.string(),
                       agent::write_agent_coding(coding));
    });
    c.turn.during = [this](core::Core&, const run::Task& t) { edit(t.id); };
  }
  // The turn's edit, and its first output, which bounds the time after the turn.
  void edit(int64_t task) {
    std::ofstream(ws / "edit.txt") << "edit " << task << "\n";
    c.f.exec("UPDATE task_timings SET out_at = " + std::to_string(now_unix_ms()) +
             " WHERE task_id = " + std::to_string(task));
  }
  std::string prompt_of_last_task() {
    return c.f.core().with_db([&](sqlite::Database& db) {
      return db.query_value<std::string>("SELECT prompt FROM tasks ORDER BY id DESC LIMIT 1").value().value_or("");
    });
  }
};

// A service agent of the runner, with the given context settings stored the runner's way.
inline void make_service_runner(RunCase& c, const std::string& agent, const Json& context) {
  c.f.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('r-" + agent + "', '" +
           agent + "', 1, 1)");
  core::register_runner_data_dir(c.f.core().data_dir);
  c.f.core().with_db([&](sqlite::Database& db) { (void)db::put_setting(db, "connector.context", json::write(context)); });
}

inline void add_cost_row(RunCase& c, int64_t task_id, const std::string& agent, const std::string& kind, int64_t input,
                  int64_t cache_read = 0) {
  c.f.exec(fmt::format("INSERT INTO run_costs (task_id, agent_id, ts, kind, status, input_tokens, cache_read_tokens) "
                       "VALUES ({}, '{}', {}, '{}', 'done', {}, {})",
                       task_id, agent, now_unix_ms(), kind, input, cache_read));
}

}  // namespace pellakin::task_run::test
