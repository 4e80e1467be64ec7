#pragma once
// Test helper: a PulseAudio server of the test's own, with a silent default sink whose monitor a
// recorder can read; its environment goes to every program that should reach it.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/process/process.hpp"

namespace pellakin::desktop::testing {

class PrivatePulse {
 public:
  explicit PrivatePulse(const std::filesystem::path& home);
  ~PrivatePulse();
  bool ok() const { return ok_; }
  // PULSE_SERVER, PULSE_RUNTIME_PATH, XDG_RUNTIME_DIR and HOME (= `home`).
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
  void apply(process::Command& command) const;

 private:
  process::Child daemon_;
  std::vector<std::pair<std::string, std::string>> env_;
  bool ok_ = false;
};

}  // namespace pellakin::desktop::testing
