#pragma once
// Running the built engine binary from end-to-end tests.
#include <filesystem>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/process/process.hpp"

namespace pellakin::testing {

// The built `pellakin` binary.
const char* engine_bin();

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Sets each name to its value on `c`; a value of nothing removes the name.
void apply_env(process::Command& c, const EnvChanges& env);

struct EngineRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `pellakin args...` to its end with extra environment (a value of nothing removes the name),
// in a home of its own unless `env` names HOME.
// `arg0`: argument zero, when it should differ from the binary's path.
EngineRun run_engine(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env = {},
                     std::optional<std::string> input = std::nullopt,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     std::optional<std::string> arg0 = std::nullopt);

}  // namespace pellakin::testing
