#include "engine/testing/vault_engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pellakin::testing {

VaultEngine::VaultEngine(std::shared_ptr<core::SecretStore> store) : TestEngine("data") {
  core()->vault.with([&](auto& s) { s = std::move(store); });
  core()->child_path.with([&](auto& p) { p = (dir().path() / "bin").string(); });
  // The user's programs (gh, op, bw) are the ones in bin too.
  core()->user_programs_path = [bin = (dir().path() / "bin").string()] { return bin; };
  std::filesystem::create_directories(dir().path() / "bin");
}

MemorySecretStore& VaultEngine::memory() { return dynamic_cast<MemorySecretStore&>(*core()->vault.snapshot()); }

void VaultEngine::add_agent(const std::string& id, const std::string& access) {
  exec_args(
      "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, access) "
      "VALUES (?1, ?1, 'claude', ?3, 0, 'idle', 1, ?2)",
      id, access, agents_workspace().string());
}

void VaultEngine::add_entry(const std::string& name, const std::string& value) {
  exec_args("INSERT INTO vault_entries (name, note, source, created_at) VALUES (?1, '', 'manual', 1)", name);
  ASSERT_TRUE(core()->vault.snapshot()->set(name, value));
}

void VaultEngine::grant(const std::string& agent, const std::string& name) {
  exec_args("INSERT INTO agent_vault (agent_id, name) VALUES (?1, ?2)", agent, name);
}

std::vector<std::string> VaultEngine::grants(const std::string& agent) {
  return locked([&](sqlite::Database& db) {
    std::vector<std::string> out;
    auto st = db.query("SELECT name FROM agent_vault WHERE agent_id = ?1 ORDER BY name", agent).value();
    while (st.step().value()) out.push_back(st.text(0));
    return out;
  });
}

void VaultEngine::tool(const std::string& name, const std::string& script) { dir().write("bin/" + name, script, 0755); }

void VaultEngine::link_fake(const std::string& name, const std::string& fake) {
  std::filesystem::create_symlink(std::filesystem::path(PELLAKIN_FAKES_DIR) / fake, dir().path() / "bin" / name);
}

std::vector<Json> read_json_lines(const std::filesystem::path& path) {
  std::vector<Json> out;
  if (!std::filesystem::exists(path)) return out;
  std::string text = read_file(path);
  for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
    out.push_back(json::parse(std::string_view(text).substr(pos, end - pos)).value());
  }
  return out;
}

}  // namespace pellakin::testing
