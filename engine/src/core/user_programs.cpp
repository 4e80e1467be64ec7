#include "engine/src/core/user_programs.hpp"

#include "base/rt/search_path.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::core {

std::string user_program_path(const Core& core) {
  return core.user_programs_path ? core.user_programs_path() : std::string(rt::kSystemProgramPath);
}

}  // namespace pellakin::core
