#pragma once
// A working folder removed with everything in it however the work ends.
#include <filesystem>
#include <system_error>

namespace pellakin::xfer {

struct RemoveOnExit {
  std::filesystem::path path;  // empty: nothing to remove
  RemoveOnExit() = default;
  explicit RemoveOnExit(std::filesystem::path p) : path(std::move(p)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace pellakin::xfer
