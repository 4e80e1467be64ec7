#include "engine/src/cloud/merge_checks.hpp"

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace pellakin::cloud {
namespace {

struct MergeCheckMarks {
  std::mutex mutex;
  std::set<std::pair<std::string, int64_t>> tasks;  // (data folder, task id)
};

MergeCheckMarks& merge_check_marks() {
  static auto* marks = new MergeCheckMarks();
  return *marks;
}

}  // namespace

void mark_merge_check(core::Core& core, int64_t task_id) {
  auto& marks = merge_check_marks();
  std::lock_guard hold(marks.mutex);
  marks.tasks.emplace(core.data_dir.lexically_normal().string(), task_id);
}

bool take_merge_check(core::Core& core, int64_t task_id) {
  auto& marks = merge_check_marks();
  std::lock_guard hold(marks.mutex);
  return marks.tasks.erase({core.data_dir.lexically_normal().string(), task_id}) > 0;
}

}  // namespace pellakin::cloud
