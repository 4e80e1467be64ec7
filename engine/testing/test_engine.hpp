#pragma once
// Tests only: an engine state over a real, freshly migrated database in a temporary folder, with
// every event it sends kept (and published to an event hub, as the served engine does), for
// driving commands the way the dispatchers do and reading the rows they leave.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/core/core.hpp"
#include "engine/testing/db_fixture.hpp"

namespace pellakin::core {
class EventHub;
}

namespace pellakin::testing {

// A fresh engine state whose database is `data_dir`/pellakin.sqlite3 (the folder is made).
core::CorePtr open_test_core(const std::filesystem::path& data_dir);

struct AgentSpec {
  std::string id;
  std::string name;
  std::string provider = "claude";
  std::string access = "edit";
  bool collab = true;
  bool hidden = false;
};

struct RecordedEvent {
  std::string name;
  Json payload;
};

class TestEngine {
 public:
  TestEngine();
  // The data folder is `data_subfolder` below the temporary folder.
  explicit TestEngine(const std::string& data_subfolder);
  virtual ~TestEngine();
  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  const TempDir& dir() const { return dir_; }
  const core::CorePtr& core() const { return core_; }
  const std::shared_ptr<core::EventHub>& hub() const { return hub_; }
  // The connection without the lock: only while nothing else runs on this engine.
  sqlite::Database& db() { return core_->db; }
  // Under the database lock, as the engine's own work takes it.
  template <class F>
  auto locked(F&& f) {
    return core_->with_db(std::forward<F>(f));
  }

  // Runs the command by name with the arguments' JSON text.
  Result<std::string> call(const std::string& name, const std::string& args_json = "{}");
  // The same with the arguments already a tree: a test with megabytes of arguments need not
  // have them written out and parsed again.
  Result<std::string> call_with(const std::string& name, Json args);

  std::optional<std::string> setting(const std::string& key);
  // Every settings row, key -> value.
  std::map<std::string, std::string> settings_rows();

  void exec(const std::string& sql);
  template <class... A>
  void exec_args(const std::string& sql, const A&... args) {
    auto r = locked([&](sqlite::Database& db) { return db.execute(sql, args...); });
    if (!r) throw std::runtime_error(r.error().message);
  }
  // The first column of the first row as text (see testing::scalar).
  template <class... A>
  std::string scalar(std::string_view sql, const A&... args) {
    return locked([&](sqlite::Database& db) { return testing::scalar(db, sql, args...); });
  }

  void add_agent(const std::string& id);
  void add_agent(const AgentSpec& a);
  // The folder the agents added here work in (made on first use, removed with the engine).
  std::filesystem::path agents_workspace() const;

  // Every event so far, in order; the payloads of those of one name; their names.
  std::vector<RecordedEvent> events() const;
  std::vector<Json> events(std::string_view name) const;
  std::vector<std::string> event_names() const;
  void clear_events();

 private:
  struct Events {
    mutable std::mutex mutex;
    std::vector<RecordedEvent> list;
  };
  TempDir dir_;
  core::CorePtr core_;
  std::shared_ptr<core::EventHub> hub_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

}  // namespace pellakin::testing
