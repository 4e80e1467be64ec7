#pragma once
// Tests only: archives made with the real tar, and a gate in front of tar on the search path
// that makes it fail on request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::testing {

// A folder in front of PATH holding a `tar` that runs the real one unless the flag file
// exists. A test environment: it is set up before the first test, so the engine's search path
// (computed once) sees it, and its folder goes with the last test, as the test main ends the
// process without static destructors.
class TarGate : public ::testing::Environment {
 public:
  static TarGate& get();
  void fail_next(bool on) const {
    if (on) {
      dir_->write("fail", "");
    } else {
      std::filesystem::remove(*dir_ / "fail");
    }
  }

  void SetUp() override {
    dir_.emplace();
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    auto real = process::find_executable("tar", old_path_);
    dir_->write("bin/tar",
                "#!/bin/sh\nif [ -e '" + (*dir_ / "fail").string() + "' ]; then exit 2; fi\nexec '" +
                    real.value_or("/usr/bin/tar") + "' \"$@\"\n",
                0755);
    ::setenv("PATH", ((*dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    dir_.reset();
  }

 private:
  std::optional<TempDir> dir_;
  std::string old_path_;
};

// Registered before main; gtest owns it.
inline TarGate* const kTarGate = static_cast<TarGate*>(::testing::AddGlobalTestEnvironment(new TarGate));
inline TarGate& TarGate::get() { return *kTarGate; }

// Runs the real tar with the arguments; the test fails when it does.
inline void run_tar_or_fail(const std::vector<std::string>& args) {
  process::Command tar("tar");
  tar.args(args);
  auto out = process::run(tar);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->status.success()) << out->err;
}

// The entries of an archive as `tar -tzf` lists them.
inline std::string list_archive(const std::filesystem::path& archive) {
  process::Command tar("tar");
  tar.arg("-tzf").arg(archive.string());
  auto out = process::run(tar);
  return out && out->status.success() ? out->out : "<tar failed>";
}

}  // namespace pellakin::testing
