#pragma once
// Tests only: an engine state over a real database in a temporary folder, with the scripted
// agent programs configured, the local socket marked running and a pass-through sandbox program.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::testing {

inline std::string fake(const char* name) { return std::string(PELLAKIN_FAKES_DIR) + "/" + name; }

class LaunchFixture {
 public:
  LaunchFixture() {
    // The agent programs it starts (and the names made before a run) write below HOME: a home of
    // the fixture's own, never the developer's.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    std::filesystem::create_directories(dir_ / "home");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "ws");
    core_ = open_test_core(dir_ / "data");
    core_->child_path.with([](auto& p) { p = "/usr/bin:/bin"; });
    core_->claude_program = fake("fake_claude");
    core_->codex_program = fake("fake_codex");
    core_->ipc.started.with([](bool& b) { b = true; });
    // Skips the profile arguments and runs the program: the profile itself is the sandbox
    // module's concern, the command line around it is ours.
    dir_.write("sandbox-exec",
               "#!/bin/sh\nwhile [ $# -gt 0 ]; do case \"$1\" in -D|-p|-C|-J) shift 2;; -L) shift 3;; *) break;; esac; done\n"
               "exec \"$@\"\n",
               0700);
  }

  ~LaunchFixture() {
    core_.reset();  // its threads may read HOME
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  LaunchFixture(const LaunchFixture&) = delete;
  LaunchFixture& operator=(const LaunchFixture&) = delete;

  agent::Agent agent(const std::string& id, const std::string& provider = "claude") {
    agent::Agent a;
    a.id = id;
    a.name = id;
    a.provider = provider;
    a.workspace = (dir_ / "ws").string();
    a.access = "edit";
    a.status = "idle";
    return a;
  }

  void exec(const std::string& sql) {
    core_->with_db([&](sqlite::Database& db) {
      if (auto r = db.exec(sql); !r) throw std::runtime_error(r.error().message);
    });
  }

  std::string data() const { return core_->data_dir.string(); }
  std::string workspace() const { return (dir_ / "ws").string(); }
  std::string sandbox_program() const { return (dir_ / "sandbox-exec").string(); }
  const TempDir& dir() const { return dir_; }
  core::Core& core() { return *core_; }
  core::CorePtr core_ptr() { return core_; }

 private:
  std::optional<std::string> saved_home_;
  TempDir dir_;
  core::CorePtr core_;
};

}  // namespace pellakin::testing
