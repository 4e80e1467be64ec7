#pragma once
// Test helper: a small tmpfs over one folder for one test, so that a write can meet a full disk.
// As root it is mounted in place and unmounted when the test ends; another user gets it in a
// user and mount namespace of the test process, which the kernel allows only while the process
// has one thread. Where neither is possible, unavailable() says why and the test skips.
// A large one gives a test known free space whatever the machine's disk holds: a tmpfs takes
// memory only for what is written to it.
#include <cstdint>
#include <filesystem>
#include <string>

namespace pellakin::desktop::testing {

class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& at, std::uint64_t bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  const std::string& unavailable() const { return unavailable_; }
  // Fills the file system to its last byte with one file, and its last inode with empty ones;
  // make_room() removes them again.
  void fill();
  void make_room();

 private:
  std::filesystem::path at_;
  std::string unavailable_;
  bool mounted_ = false;
};

// The size of such a roomy one: more than a restore's free-space check asks for a small copy.
inline constexpr std::uint64_t kRoomyFolderBytes = 4ull << 30;

}  // namespace pellakin::desktop::testing
