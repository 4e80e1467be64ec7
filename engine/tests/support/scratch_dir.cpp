#include "engine/tests/support/scratch_dir.hpp"

#include <cstdlib>
#include <string>

#include "base/core/random.hpp"
#include "engine/src/sandbox/deploy_rules.hpp"

namespace pellakin::e2e {
namespace {

namespace stdfs = std::filesystem;

// The build folder, or, when the build itself lies in a temporary folder (a clone under /tmp) or
// deep enough that a data folder below it would hold sockets longer than their 104 bytes, a folder
// in the home folder.
stdfs::path scratch_root() {
  const std::string built = stdfs::weakly_canonical(PK_E2E_SCRATCH).string();
  auto in_home = [] {
    const char* home = std::getenv("HOME");
    return stdfs::path(home && *home ? home : "/root") / ".pellakin-e2e" / "scratch";
  };
  if (built.size() > 40) return in_home();
  for (std::string temp : sandbox::writable_temp_folders()) {
    if (std::error_code ec; stdfs::exists(temp, ec)) temp = stdfs::weakly_canonical(temp).string();
    if (built == temp || built.starts_with(temp + "/")) return in_home();
  }
  return built;
}

}  // namespace

ScratchDir::ScratchDir() : path_(scratch_root() / uuid_v4_simple().substr(0, 12)) { stdfs::create_directories(path_); }

ScratchDir::~ScratchDir() {
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

}  // namespace pellakin::e2e
