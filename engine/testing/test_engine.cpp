#include "engine/testing/test_engine.hpp"

#include "engine/src/core/event_hub.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch/dispatcher.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::testing {

core::CorePtr open_test_core(const std::filesystem::path& data_dir) {
  std::filesystem::create_directories(data_dir);
  auto core = std::make_shared<core::Core>();
  core->data_dir = data_dir;
  auto db = db::open_database(data_dir / std::string(db::DATABASE_FILE));
  if (!db) throw std::runtime_error("cannot open the test database: " + db.error().message);
  core->db = std::move(*db);
  return core;
}

TestEngine::TestEngine() : TestEngine(std::string()) {}

TestEngine::TestEngine(const std::string& data_subfolder)
    : core_(open_test_core(data_subfolder.empty() ? dir_.path() : dir_ / data_subfolder)),
      hub_(core::new_event_hub()) {
  // Its ipc clients speak as any agent they name, without a bridge token.
  core_->ipc.require_bridge_token = false;
  core_->event_sink = [events = events_, hub = hub_](std::string_view name, const Json& payload) {
    {
      std::lock_guard lock(events->mutex);
      events->list.push_back({std::string(name), payload});
    }
    hub->publish(name, payload);
  };
}

// The agents' workspace: a folder of this engine's own, beside its temporary folder. A shared
// one (such as /tmp) lets tests running side by side seed skills into each other's workspace.
std::filesystem::path TestEngine::agents_workspace() const {
  std::filesystem::path folder = dir_.path().string() + "-workspace";
  std::filesystem::create_directories(folder);
  return folder;
}

TestEngine::~TestEngine() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_.path().string() + "-workspace", ignored);
}

Result<std::string> TestEngine::call(const std::string& name, const std::string& args_json) {
  auto args = json::parse(args_json);
  if (!args) throw std::runtime_error("bad test arguments: " + args.error());
  return call_with(name, std::move(*args));
}

Result<std::string> TestEngine::call_with(const std::string& name, Json args) {
  return rt::block_on(dispatch::call_command(dispatch::CommandContext{core_, nullptr}, name, std::move(args)));
}

std::optional<std::string> TestEngine::setting(const std::string& key) {
  return locked([&](sqlite::Database& db) { return db::read_setting(db, key).value(); });
}

std::map<std::string, std::string> TestEngine::settings_rows() {
  return locked([&](sqlite::Database& db) {
    std::map<std::string, std::string> rows;
    auto st = db.prepare("SELECT key, value FROM settings").value();
    while (st.step().value()) rows[st.text(0)] = st.text(1);
    return rows;
  });
}

void TestEngine::exec(const std::string& sql) {
  auto r = locked([&](sqlite::Database& db) { return db.exec(sql); });
  if (!r) throw std::runtime_error(r.error().message + "\n" + sql);
}

void TestEngine::add_agent(const std::string& id) {
  exec_args(
      "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
      "VALUES (?1, ?1, 'claude', ?2, 0, 'idle', 1)",
      id, agents_workspace().string());
}

void TestEngine::add_agent(const AgentSpec& a) {
  static int64_t created = 1;
  exec_args(
      "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, access, collab, hidden) "
      "VALUES (?1, ?2, ?3, ?8, 0, 'idle', ?4, ?5, ?6, ?7)",
      a.id, a.name, a.provider, created++, a.access, a.collab, a.hidden, agents_workspace().string());
}

std::vector<RecordedEvent> TestEngine::events() const {
  std::lock_guard lock(events_->mutex);
  return events_->list;
}

std::vector<Json> TestEngine::events(std::string_view name) const {
  std::lock_guard lock(events_->mutex);
  std::vector<Json> out;
  for (const auto& e : events_->list)
    if (e.name == name) out.push_back(e.payload);
  return out;
}

std::vector<std::string> TestEngine::event_names() const {
  std::lock_guard lock(events_->mutex);
  std::vector<std::string> out;
  for (const auto& e : events_->list) out.push_back(e.name);
  return out;
}

void TestEngine::clear_events() {
  std::lock_guard lock(events_->mutex);
  events_->list.clear();
}

}  // namespace pellakin::testing
