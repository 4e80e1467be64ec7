#pragma once
// The desktop log writer: every record goes to standard error and, while file logging is on, to
// desktop.log, which is moved to desktop.1.log when a record would take it past the limit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/fs/fd.hpp"

namespace pellakin::desktop {

// desktop.log in `folder` for appending, created when missing, mode 0600.
Result<UniqueFd> open_log_file(const std::filesystem::path& folder);

class LogFile {
 public:
  static constexpr uint64_t kLimit = 1'000'000;

  // Creates the folder (0700) and opens desktop.log; on any failure file logging is off, and
  // failure() says why in the user's words.
  // `echo_fd` receives every record too (standard error).
  static LogFile open(const std::optional<std::filesystem::path>& folder, int echo_fd = 2);

  // Writes one whole record; never fails.
  void write(std::string_view record);
  bool file_logging() const { return folder_.has_value(); }  // test seam
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  void rotate();

  std::optional<std::filesystem::path> folder_;
  uint64_t written_ = 0;
  UniqueFd file_;
  int echo_fd_ = 2;
  std::optional<std::string> failure_;
};

}  // namespace pellakin::desktop
