#include "engine/src/sandbox/sandbox_program.hpp"

#include "base/fs/file_info.hpp"
#include "base/process/lookup.hpp"
#include "base/process/self.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::sandbox {

std::string find_sandbox_program() {
#ifdef __APPLE__
  return "/usr/bin/sandbox-exec";
#else
  std::string beside;
  if (auto exe = process::current_exe()) {
    if (auto folder = parent_folder(*exe)) beside = join_path(*folder, "pk-sandbox-exec");
  }
  if (!beside.empty() && fs::tool_file_executable(beside)) return beside;
  if (auto found = process::find_executable("pk-sandbox-exec", rt::discover_login_path())) return *found;
  return beside.empty() ? std::string("pk-sandbox-exec") : beside;
#endif
}

const std::string& sandbox_program_path() {
  static const std::string path = find_sandbox_program();
  return path;
}

}  // namespace pellakin::sandbox
