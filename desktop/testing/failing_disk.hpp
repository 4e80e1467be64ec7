#pragma once
// Test helper: a small ext4 file system in an image file, mounted over one folder with the kernel
// told to turn it read-only at an error, as it does a disk that goes bad. turn_read_only()
// reports such an error under whatever writes there: the writes after it fail with "Read-only
// file system", files already open for writing included (a remount would refuse while one is).
// repair() checks the file system and mounts it again writable. Root only (loop devices);
// elsewhere unavailable() says why and the test skips.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/testing/temp_dir.hpp"

namespace pellakin::desktop::testing {

class FailingDisk {
 public:
  FailingDisk(const std::filesystem::path& at, std::uint64_t bytes);
  ~FailingDisk();
  FailingDisk(const FailingDisk&) = delete;
  FailingDisk& operator=(const FailingDisk&) = delete;

  const std::string& unavailable() const { return unavailable_; }
  // What was written so far is on the disk first, so that a repair finds it.
  void turn_read_only();
  // The writers must have ended: the file system is unmounted for its check. False when it could
  // not be mounted again (why: unavailable()).
  bool repair();

 private:
  bool mount_image();

  std::filesystem::path at_;
  pellakin::testing::TempDir image_dir_;
  std::filesystem::path image_;
  std::string unavailable_;
  bool mounted_ = false;
  int repairs_ = 0;
};

}  // namespace pellakin::desktop::testing
