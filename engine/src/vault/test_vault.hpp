#pragma once
// Tests only: an engine state over a real database in a temporary folder, a secret store in
// memory, agents with a given access, and small tool scripts on a search path of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/memory_secret_store.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::vault::testing {

using MemoryStore = core::testing::MemorySecretStore;

struct Event {
  std::string name;
  Json payload;
};

class TestEngine {
 public:
  explicit TestEngine(std::shared_ptr<core::SecretStore> store = std::make_shared<MemoryStore>()) {
    core = std::make_shared<core::Core>();
    core->data_dir = dir.path() / "data";
    std::filesystem::create_directories(core->data_dir);
    auto opened = db::open_database(core->data_dir / std::string(db::DATABASE_FILE));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    core->db = std::move(*opened);
    core->vault.with([&](auto& s) { s = std::move(store); });
    core->child_path.with([&](auto& p) { p = (dir.path() / "bin").string(); });
    std::filesystem::create_directories(dir.path() / "bin");
    core->event_sink = [this](std::string_view name, const Json& payload) {
      std::lock_guard g(events_lock);
      events.push_back({std::string(name), payload});
    };
  }

  MemoryStore& memory() { return dynamic_cast<MemoryStore&>(*core->vault.snapshot()); }

  void exec(const std::string& sql) {
    core->with_db([&](sqlite::Database& db) {
      auto r = db.exec(sql);
      ASSERT_TRUE(r) << r.error().message << "\n" << sql;
    });
  }
  void add_agent(const std::string& id, const std::string& access = "edit") {
    core->with_db([&](sqlite::Database& db) {
      auto r = db.execute(
          "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, access) "
          "VALUES (?1, ?1, 'claude', '/tmp', 0, 'idle', 1, ?2)",
          id, access);
      ASSERT_TRUE(r) << r.error().message;
    });
  }
  // A vault row and its secret, the way the vault commands leave them.
  void add_entry(const std::string& name, const std::string& value) {
    exec("INSERT INTO vault_entries (name, note, source, created_at) VALUES ('" + name + "', '', 'manual', 1)");
    ASSERT_TRUE(core->vault.snapshot()->set(name, value));
  }
  void grant(const std::string& agent, const std::string& name) {
    exec("INSERT INTO agent_vault (agent_id, name) VALUES ('" + agent + "', '" + name + "')");
  }
  std::vector<std::string> grants(const std::string& agent) {
    return core->with_db([&](sqlite::Database& db) {
      std::vector<std::string> out;
      auto st = db.query("SELECT name FROM agent_vault WHERE agent_id = ?1 ORDER BY name", agent).value();
      while (st.step().value()) out.push_back(st.text(0));
      return out;
    });
  }
  std::optional<std::string> setting(const std::string& key) {
    return core->with_db([&](sqlite::Database& db) { return db::read_setting(db, key).value(); });
  }
  std::vector<std::string> event_names() {
    std::lock_guard g(events_lock);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }

  // An executable script named `name` in the child search path's folder.
  void tool(const std::string& name, const std::string& script) { dir.write("bin/" + name, script, 0755); }
  // A link to one of the scripted fakes under `name` in that folder.
  void link_fake(const std::string& name, const std::string& fake) {
    std::filesystem::create_symlink(std::filesystem::path(PELLAKIN_FAKES_DIR) / fake, dir.path() / "bin" / name);
  }

  ::pellakin::testing::TempDir dir;
  core::CorePtr core;
  std::mutex events_lock;
  std::vector<Event> events;
};

// The JSON lines a fake appended to its log; none when it wrote nothing.
inline std::vector<Json> read_json_lines(const std::filesystem::path& path) {
  std::vector<Json> out;
  if (!std::filesystem::exists(path)) return out;
  std::string text = ::pellakin::testing::read_file(path);
  for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
    out.push_back(json::parse(std::string_view(text).substr(pos, end - pos)).value());
  }
  return out;
}

// Sets an environment variable for the rest of the scope, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace pellakin::vault::testing
