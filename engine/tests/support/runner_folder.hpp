#pragma once
// Tests of `pellakin runner` as the desktop app starts it: a data folder and a home of their own,
// and, for the tests against the service, its scripted fake.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/engine_process.hpp"
#include "engine/testing/fake_state_server.hpp"
#include "engine/testing/service_fake.hpp"
#include "engine/tests/support/runner_app.hpp"

namespace pellakin::testing {

class RunnerFolder : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(home_); }

  // A home of its own, the file keychain, no service address or token from outside, no claude
  // program (the scripted programs' log and scenario in the folder, for when one is put in), and
  // clocks that keep an unchanged status line from repeating.
  EnvChanges runner_env() const;
  // The scripted claude program, answering as `version`.
  static void use_fake_claude(EnvChanges& env, std::string_view version);
  // A runner given `config_line` (runner_config_line's), past its ready line.
  std::unique_ptr<RunnerApp> start_runner(const EnvChanges& env, std::string_view config_line) const;

  // Agent a1 (workspace `ws` in the folder) with its queued task 5, handed over as the service's
  // run "run-1"; with `service_agent` a1 is one of the service's agents too.
  void seed_handed_run(bool service_agent) const;

  TempDir dir_;
  const std::filesystem::path data_ = dir_ / "data";
  const std::filesystem::path home_ = dir_ / "home";
  // Where a walled fake's log and used runs go: the folder, which holds the home, is read-only
  // to its runs.
  FakeStateServer fake_state_{dir_ / "fake.log", dir_ / "scenario.json"};
};

// The service's answer carrying `data` as its successful body.
std::string service_ok(std::string_view data);

class ServicedRunner : public RunnerFolder {
 protected:
  void SetUp() override {
    RunnerFolder::SetUp();
    ASSERT_TRUE(fake_.started());
  }

  // The bodies of the requests to /api/v1/`path` so far, in order.
  std::vector<Json> bodies_of(std::string_view path) const;
  // The service's answers come when the runner's clocks allow: a long bound.
  bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90)) const;

  ServiceFake fake_;
};

}  // namespace pellakin::testing
