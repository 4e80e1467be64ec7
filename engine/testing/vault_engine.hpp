#pragma once
// Tests only: a test engine with a secret store in memory, agents with a given access, and small
// tool scripts on a search path of their own.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/scoped_env.hpp"
#include "engine/testing/memory_secret_store.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::testing {

class VaultEngine : public TestEngine {
 public:
  // The data folder is "data" below the temporary folder, the tools' folder "bin".
  explicit VaultEngine(std::shared_ptr<core::SecretStore> store = std::make_shared<MemorySecretStore>());

  MemorySecretStore& memory();

  void add_agent(const std::string& id, const std::string& access = "edit");
  // A vault row and its secret, the way the vault commands leave them.
  void add_entry(const std::string& name, const std::string& value);
  void grant(const std::string& agent, const std::string& name);
  std::vector<std::string> grants(const std::string& agent);

  // An executable script named `name` in the child search path's folder.
  void tool(const std::string& name, const std::string& script);
  // A link to one of the scripted fakes under `name` in that folder.
  void link_fake(const std::string& name, const std::string& fake);
};

// The JSON lines a fake appended to its log; none when it wrote nothing.
std::vector<Json> read_json_lines(const std::filesystem::path& path);

}  // namespace pellakin::testing
