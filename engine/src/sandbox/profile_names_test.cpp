#include "engine/src/sandbox/profile_names.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/sandbox/request.hpp"

namespace pellakin::sandbox {
namespace {

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The project's .claude is the user's as claude would make it; the home's claude folder, which
// holds claude's sign-in, stays private whatever the umask.
TEST(ProtectedNames, TheProjectsClaudeFolderTakesTheUsersUmaskAndTheHomesStaysPrivate) {
  for (auto [mask, folder] : {std::pair<mode_t, mode_t>{022, 0755}, {027, 0750}, {077, 0700}}) {
    testing::TempDir t;
    SandboxRequest req;
    req.home = (t / "home").string();
    req.data_folder = (t / "data").string();
    req.roots = {(t / "ws").string()};
    for (const auto& d : {req.home, req.data_folder, req.roots[0]}) std::filesystem::create_directories(d);
    process::set_children_umask(mask);
    make_protected_names(req);
    process::set_children_umask(077);
    EXPECT_EQ(mode_of(req.roots[0] + "/.claude"), folder) << std::oct << mask;
    EXPECT_EQ(mode_of(req.home + "/.claude"), 0700u) << std::oct << mask;
  }
}

}  // namespace
}  // namespace pellakin::sandbox
