#pragma once
// The body of one claimed task: it runs the task through the engine's run and gives the run
// slot back exactly once, however the run ends (returned, threw, or was dropped unfinished; then
// the run's own guards end first).
#include <filesystem>
#include <memory>
#include <optional>

#include "engine/src/core/core.hpp"
#include "engine/src/core/run_gate.hpp"
#include "engine/src/run/run_engine.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::run {

rt::Task<void> run_claimed_task(core::CorePtr core, Task task, core::RunSlot slot,
                                std::shared_ptr<const RunEngine> engine);

// Removes a temporary file when it ends (a missing file included); once.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(TempFileGuard&& o) noexcept : path_(std::exchange(o.path_, std::nullopt)) {}
  TempFileGuard& operator=(TempFileGuard&&) = delete;
  TempFileGuard(const TempFileGuard&) = delete;
  ~TempFileGuard() { end(); }
  void end();

 private:
  std::optional<std::filesystem::path> path_;
};

}  // namespace pellakin::run
