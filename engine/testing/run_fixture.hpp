#pragma once
// Tests only: an owned engine state over a freshly migrated database, with helpers to add
// agents, chats and tasks, and a run engine whose notes are recorded.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "engine/src/agent_record/coding.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/run_engine.hpp"
#include "engine/src/run/run_queue.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::testing {

struct Note {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::string role;
  std::string text;
};

class RunFixture {
 public:
  explicit RunFixture(uint64_t run_cap = 0) {
    core_ = open_test_core(dir_.path());
    core_->run_slots = std::make_shared<core::RunGate>(run_cap);
  }
  ~RunFixture() { run::stop_run_queues(*core_); }

  core::Core& core() { return *core_; }
  const core::CorePtr& ptr() { return core_; }

  void exec(const std::string& sql) {
    core_->with_db([&](sqlite::Database& db) {
      if (auto r = db.exec(sql); !r) throw std::runtime_error(r.error().message + " in " + sql);
    });
  }
  void add_agent(const std::string& id, std::optional<uint32_t> parallel_runs = std::nullopt) {
    std::string coding = "{}";
    if (parallel_runs) {
      auto c = agent::default_agent_coding();
      c.enabled = true;
      c.parallel_runs = *parallel_runs;
      coding = agent::write_agent_coding(c);
    }
    core_->with_db([&](sqlite::Database& db) {
      auto r = db.execute(
          "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, coding_json) "
          "VALUES (?1, ?1, 'claude', ?3, 0, 'idle', 1, ?2)",
          id, coding, workspace_.path().string());
      if (!r) throw std::runtime_error(r.error().message);
    });
  }
  // A chat; with a worktree path it is a ready worktree, with `state` another workspace state.
  int64_t add_thread(const std::string& agent, std::optional<std::string> worktree = std::nullopt,
                     std::string state = "ready") {
    return core_->with_db([&](sqlite::Database& db) {
      auto r = db.query_value<int64_t>(
          "INSERT INTO threads (agent_id, title, title_source, created_at, updated_at, worktree_path, workspace_state) "
          "VALUES (?1, 't', 'user', 1, 1, ?2, ?3) RETURNING id",
          agent, worktree, worktree ? state : std::string("none"));
      if (!r || !*r) throw std::runtime_error("thread insert failed");
      return **r;
    });
  }
  int64_t add_task(const std::string& agent, std::optional<int64_t> thread = std::nullopt,
                   const std::string& prompt = "do it") {
    return core_->with_db([&](sqlite::Database& db) {
      auto r = db.query_value<int64_t>(
          "INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id) VALUES (?1, ?2, 'queued', 1, ?3) "
          "RETURNING id",
          agent, prompt, thread);
      if (!r || !*r) throw std::runtime_error("task insert failed");
      int64_t id = **r;
      (void)db.execute("UPDATE tasks SET queue_order = id WHERE id = ?1", id);
      return id;
    });
  }
  std::string status_of(int64_t task) {
    return core_->with_db([&](sqlite::Database& db) {
      return db.query_value<std::string>("SELECT status FROM tasks WHERE id = ?1", task).value().value_or("");
    });
  }
  int64_t count(const std::string& sql) {
    return core_->with_db([&](sqlite::Database& db) { return db.query_value<int64_t>(sql).value().value_or(-1); });
  }

  // A run engine whose chat notes and queued messages are recorded.
  run::RunEngine engine(std::function<rt::Task<void>(core::CorePtr, run::Task)> run_task) {
    run::RunEngine e;
    e.run_task = std::move(run_task);
    e.post_message = [this](core::Core&, std::string_view agent, std::optional<int64_t> thread, std::string_view role,
                            std::string_view text) {
      std::lock_guard lock(notes_mutex);
      notes.push_back({std::string(agent), thread, std::string(role), std::string(text)});
    };
    e.queue_message = [this](core::Core&, std::string_view agent, std::optional<int64_t> thread, std::string_view text) {
      std::lock_guard lock(notes_mutex);
      notes.push_back({std::string(agent), thread, "queued", std::string(text)});
      return Status{};
    };
    return e;
  }

  std::mutex notes_mutex;
  std::vector<Note> notes;

 private:
  TempDir dir_;
  // The agents' workspace, apart from the database: a run walks and hashes its workspace, and a
  // shared one such as /tmp holds whatever every other process left there.
  TempDir workspace_;
  core::CorePtr core_;
};

// Counts finished bodies; tests wait for a number of them (a generous limit guards a hang, no
// test asserts on time).
class Progress {
 public:
  void step(std::function<void()> f = {}) {
    std::lock_guard lock(mutex_);
    if (f) f();
    ++done_;
    cv_.notify_all();
  }
  template <class Pred>
  bool wait_until(Pred pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return pred(); });
  }
  bool wait_for_count(int n) {
    return wait_until([&] { return done_ >= n; });
  }
  std::mutex& mutex() { return mutex_; }
  void notify() { cv_.notify_all(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int done_ = 0;
};

}  // namespace pellakin::testing
