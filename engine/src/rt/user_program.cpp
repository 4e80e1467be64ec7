#include "engine/src/rt/user_program.hpp"

#include "base/process/lookup.hpp"
#include "base/rt/search_path.hpp"

namespace pellakin::rt {

std::optional<std::string> find_user_program(std::string_view name, std::string_view search_path) {
  if (name.find('/') != std::string_view::npos) return process::find_executable(name, search_path);
  return find_program_outside_runs(name, search_path);
}

}  // namespace pellakin::rt
