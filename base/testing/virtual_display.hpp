#pragma once
// Test helper: a virtual X server (Xvfb) for one test. It picks a free display itself and says
// which when ready; a polite stop lets it remove its socket and lock again. It ends with the
// thread that made it, however the test process ends: make it on the test's own thread.
#include <string>

#include "base/process/process.hpp"

namespace pellakin::testing {

class VirtualDisplay {
 public:
  // `screen`: width x height x depth of its one screen.
  explicit VirtualDisplay(const std::string& screen = "640x480x24");
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", or empty when Xvfb is not installed or did not start.
  const std::string& display() const { return display_; }

 private:
  process::Child server_;
  std::string display_;
};

}  // namespace pellakin::testing
