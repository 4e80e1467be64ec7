#include "engine/src/run/run_body.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/run/end_steps.hpp"
#include "engine/src/run/task_event.hpp"

namespace pellakin::run {

rt::Task<void> run_claimed_task(core::CorePtr core, Task task, core::RunSlot slot,
                                std::shared_ptr<const RunEngine> engine) {
  {
    // Named first: the run's frame ends here, before the slot goes back.
    auto run = engine->run_task(core, std::move(task));
    co_await std::move(run);
  }
  slot.release();
}

void TempFileGuard::end() {
  if (auto path = std::exchange(path_, std::nullopt)) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

}  // namespace pellakin::run
