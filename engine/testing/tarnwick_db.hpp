#pragma once
// Tests only: a Tarnwick database as far as the scan reads it, and a private TMPDIR for the
// import's working copies, so a test can see that none stays behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/sqlite/sqlite.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::testing {

inline void write_tarnwick(const std::filesystem::path& file, const std::string& rows) {
  std::filesystem::create_directories(file.parent_path());
  auto db = sqlite::Database::open(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(
      "CREATE TABLE projection_agents (agent_id TEXT, agent_json TEXT, sort_order INTEGER);"
      "CREATE TABLE projection_agent_memories (memory_id TEXT, agent_id TEXT, text TEXT, origin TEXT, updated_at INTEGER);"
      "CREATE TABLE agent_memory_selections (memory_id TEXT, inclusion TEXT);" +
      rows));
}

// TMPDIR points into a fresh folder while this lives; the old value comes back after.
class PrivateTmpdir {
 public:
  PrivateTmpdir() {
    const char* old = std::getenv("TMPDIR");
    old_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  PrivateTmpdir(const PrivateTmpdir&) = delete;
  PrivateTmpdir& operator=(const PrivateTmpdir&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

}  // namespace pellakin::testing
