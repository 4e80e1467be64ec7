#include "engine/testing/engine_process.hpp"

#include <gtest/gtest.h>

#include "base/testing/sanitizer_report.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::testing {

const char* engine_bin() { return PELLAKIN_BIN; }

void apply_env(process::Command& c, const EnvChanges& env) {
  for (const auto& [k, v] : env) {
    if (v) c.env(k, *v);
    else c.env_remove(k);
  }
}

EngineRun run_engine(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                     std::optional<std::string> input, std::chrono::milliseconds timeout,
                     std::optional<std::string> arg0) {
  process::Command c(engine_bin());
  if (arg0) c.arg0(*arg0);
  c.args(args);
  // A home of its own unless the test gives one: what a start makes in its home stays out of the
  // real one.
  std::optional<TempDir> home;
  if (!env.contains("HOME")) {
    home.emplace();
    c.env("HOME", home->path().string());
  }
  apply_env(c, env);
  auto out = process::run(c, {.input = std::move(input), .timeout = timeout});
  EXPECT_TRUE(out) << (out ? "" : out.error());
  if (!out) return {};
  EXPECT_FALSE(out->timed_out) << "pellakin did not end in time";
  if (auto report = sanitizer_report(out->err)) report_fault("pellakin", *report);
  return {out->status.signal ? 128 + out->status.signal : out->status.code, out->out, out->err};
}

}  // namespace pellakin::testing
