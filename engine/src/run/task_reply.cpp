#include "engine/src/run/task_reply.hpp"

namespace pellakin::run {

Result<std::string> reply_task(const Result<Task>& task) {
  if (!task) return std::unexpected(task.error());
  std::string out;
  write_task_json(*task, out);
  return out;
}

}  // namespace pellakin::run
