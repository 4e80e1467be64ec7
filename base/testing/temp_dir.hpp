#pragma once
// A temporary folder for one test, removed with everything in it at the end.
#include <filesystem>
#include <string>
#include <vector>

namespace pellakin::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes a file below the folder (parents created) and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& content, int mode = 0644) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
// The names of a folder's entries, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace pellakin::testing
