#pragma once
// What a learn turn needs of the run it follows, kept between the run's wrap-up and the learn
// turn, and the learn question the service gave a handed-over run. Both are process-wide and
// keyed by the engine's data folder and a task id, each behind its own lock; a restart of the
// engine forgets them, so a learn task found afterwards is dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::run {

struct LearnContext {
  std::string run_id;
  std::string session_id;  // the agent's session at the end of the run
  std::optional<std::string> model;
  std::optional<std::string> cache_ttl;  // "5m", "1h" or "inherit"
  int64_t run_task_id = 0;
  int64_t last_cache_ms = 0;  // the run's last cache use
};

void put_learn_context(std::string_view data_dir, int64_t learn_task_id, LearnContext context);
std::optional<LearnContext> take_learn_context(std::string_view data_dir, int64_t learn_task_id);

// The learn turns running now, entered at their start and left at their end.
void set_learn_turn_running(std::string_view data_dir, int64_t learn_task_id, bool running);
// Nothing in the engine reads the set back; the tests read it (test seam).
bool learn_turn_running(std::string_view data_dir, int64_t learn_task_id);

// The service run's id and its learn question, by the local task that runs it.
struct RunLearnPrompt {
  std::string run_id;
  std::string prompt;
};
void set_run_learn_prompt(std::string_view data_dir, int64_t task_id, RunLearnPrompt prompt);
std::optional<RunLearnPrompt> take_run_learn_prompt(std::string_view data_dir, int64_t task_id);

}  // namespace pellakin::run
