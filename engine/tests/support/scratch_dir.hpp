#pragma once
// A folder of a test's own outside the temporary folders, which a sandboxed run may change (so a
// deploy script kept there is refused, and a write there would not show what the sandbox keeps
// out), removed with everything in it at the end.
#include <filesystem>

namespace pellakin::e2e {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace pellakin::e2e
