#pragma once
// What the service granted a run it handed over with a project folder: which folder, the branch,
// the repository, and whether the run may push and deploy. The connector records the grant when
// it starts such a run; the run's end takes it away.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/core/core.hpp"

namespace pellakin::connector {

struct RunFolderGrant {
  std::string folder_id;  // a project folder's id
  std::string branch;
  std::optional<std::string> repo;  // owner/name
  bool push = false;
  bool deploy = false;
  bool operator==(const RunFolderGrant&) const = default;
};

void set_run_folder_grant(const core::Core& core, int64_t task_id, RunFolderGrant grant);
void drop_run_folder_grant(const core::Core& core, int64_t task_id);
// A copy of the task's grant, or none.
std::optional<RunFolderGrant> run_folder_grant(const core::Core& core, int64_t task_id);

}  // namespace pellakin::connector
