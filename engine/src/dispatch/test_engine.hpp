#pragma once
// Tests only: an engine state over a real, freshly migrated database in a temporary folder, for
// driving commands the way the remote dispatcher does.
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch/dispatcher.hpp"

namespace pellakin::dispatch {

class TestEngine {
 public:
  TestEngine() {
    core_ = std::make_shared<core::Core>();
    core_->data_dir = dir_.path();
    auto db = db::open_database(dir_ / std::string(db::DATABASE_FILE));
    if (!db) throw std::runtime_error("cannot open the test database: " + db.error().message);
    core_->db = std::move(*db);
  }

  // Runs the command by name with the arguments' JSON text.
  CommandReply call(const std::string& name, const std::string& args_json = "{}") {
    auto args = json::parse(args_json);
    if (!args) throw std::runtime_error("bad test arguments: " + args.error());
    return rt::block_on(call_command(CommandContext{core_, nullptr}, name, std::move(*args)));
  }

  std::optional<std::string> setting(const std::string& key) {
    return core_->with_db([&](sqlite::Database& db) { return db::read_setting(db, key).value(); });
  }

  // Every settings row, key -> value.
  std::map<std::string, std::string> settings_rows() {
    return core_->with_db([&](sqlite::Database& db) {
      std::map<std::string, std::string> rows;
      auto st = db.prepare("SELECT key, value FROM settings").value();
      while (st.step().value()) rows[st.text(0)] = st.text(1);
      return rows;
    });
  }

  void exec(const std::string& sql) {
    core_->with_db([&](sqlite::Database& db) {
      if (auto r = db.exec(sql); !r) throw std::runtime_error(r.error().message);
    });
  }

  void add_agent(const std::string& id) {
    core_->with_db([&](sqlite::Database& db) {
      auto r = db.execute(
          "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
          "VALUES (?1, ?1, 'claude', '/tmp', 0, 'idle', 1)",
          id);
      if (!r) throw std::runtime_error(r.error().message);
    });
  }

  const testing::TempDir& dir() const { return dir_; }
  const core::CorePtr& core() const { return core_; }

 private:
  testing::TempDir dir_;
  core::CorePtr core_;
};

}  // namespace pellakin::dispatch
