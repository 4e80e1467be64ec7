#pragma once
// Tests only: an engine state over a real, freshly migrated database in a temporary folder,
// with every published event kept, and helpers that fill the rows a chat needs.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::chat::testing_chat {

struct Event {
  std::string name;
  Json payload;
};

class ChatEngine {
 public:
  ChatEngine() : core_(std::make_shared<core::Core>()) {
    core_->data_dir = dir_.path();
    auto db = db::open_database(dir_ / "pellakin.sqlite3");
    if (!db) throw std::runtime_error("cannot open the test database: " + db.error().message);
    core_->db = std::move(*db);
    core_->event_sink = [this](std::string_view name, const Json& payload) {
      events_.push_back({std::string(name), payload});
    };
  }

  core::Core& core() { return *core_; }
  const core::CorePtr& core_ptr() { return core_; }
  const testing::TempDir& dir() const { return dir_; }
  sqlite::Database& db() { return core_->db; }

  void exec(const std::string& sql) {
    if (auto r = core_->db.exec(sql); !r) throw std::runtime_error(r.error().message + "\n" + sql);
  }
  template <class T = int64_t, class... A>
  T value(const std::string& sql, const A&... args) {
    auto v = core_->db.query_value<T>(sql, args...);
    if (!v) throw std::runtime_error(v.error().message + "\n" + sql);
    if (!*v) throw std::runtime_error("no row: " + sql);
    return **v;
  }

  void add_agent(const std::string& id, const std::string& coding_json = "") {
    auto r = core_->db.execute(
        "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
        "VALUES (?1, ?1, 'claude', '/tmp', 0, 'idle', 1)",
        id);
    if (!r) throw std::runtime_error(r.error().message);
    if (!coding_json.empty()) {
      auto c = core_->db.execute("UPDATE agents SET coding_json = ?2 WHERE id = ?1", id, coding_json);
      if (!c) throw std::runtime_error(c.error().message);
    }
  }
  void add_channel(int64_t id) {
    exec("INSERT INTO channels (id, name, created_at, updated_at) VALUES (" + std::to_string(id) + ", 'c" +
         std::to_string(id) + "', 0, 0)");
  }
  // A thread row; `columns` and `values` add further columns, e.g. ", archived" and ", 1".
  void add_thread(int64_t id, const std::string& agent, const std::string& columns = "",
                  const std::string& values = "") {
    exec("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at" + columns + ") VALUES (" +
         std::to_string(id) + ", '" + agent + "', 't', 'auto', 0, 0" + values + ")");
  }
  // A task row of the chat with that status; its id.
  int64_t add_task(const std::string& agent, std::optional<int64_t> thread, const std::string& status) {
    auto r = core_->db.execute(
        "INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id) VALUES (?1, 'p', ?2, 0, ?3)", agent,
        status, thread);
    if (!r) throw std::runtime_error(r.error().message);
    return core_->db.last_insert_rowid();
  }

  std::vector<Event>& events() { return events_; }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : events_) names.push_back(e.name);
    return names;
  }

 private:
  testing::TempDir dir_;
  core::CorePtr core_;
  std::vector<Event> events_;
};

// The keys of a JSON object in their order.
inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace pellakin::chat::testing_chat
