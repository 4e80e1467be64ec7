// The settings addresses reach gnome-control-center's panels, a stand-in of it on PATH here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/platform/system_settings.hpp"

namespace pellakin::desktop::platform {
namespace {

TEST(SystemSettings, AddressesOpenTheirPanelsOrSayNothingCanOpenThem) {
  pellakin::testing::TempDir dir;
  const auto bin = dir.path() / "bin";
  const auto log = dir.path() / "opened.log";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(dir.path() / "no-data");
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("XDG_DATA_HOME", (dir.path() / "no-data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir.path() / "no-data").c_str(), 1);
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  if (std::filesystem::exists("/usr/bin/gnome-control-center")) ::setenv("PATH", bin.c_str(), 1);

  // Neither the control center nor a settings manager in the menu.
  EXPECT_EQ(open_system_settings("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility").error(),
            "no settings application here to open universal-access");
  EXPECT_EQ(open_system_settings("https://example.com").error(), "not a settings address: https://example.com");

  {
    std::ofstream script(bin / "gnome-control-center");
    script << "#!/bin/sh\necho \"[$*]\" >> '" << log.string() << "'\n";
  }
  std::filesystem::permissions(bin / "gnome-control-center", std::filesystem::perms::owner_all);
  const std::pair<const char*, const char*> cases[] = {
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility", "[universal-access]\n"},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Automation", "[universal-access]\n"},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture", "[privacy]\n"},
      {"x-apple.systempreferences:com.apple.LoginItems-Settings.extension", "[applications]\n"},
      {"x-apple.systempreferences:", "[]\n"},
  };
  for (const auto& [address, opened] : cases) {
    std::filesystem::remove(log);
    ASSERT_TRUE(open_system_settings(address)) << address;
    EXPECT_TRUE(pellakin::testing::eventually([&] { return fs::read_file(log).value_or("") == opened; }))
        << address << ": " << fs::read_file(log).value_or("");
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
}  // namespace pellakin::desktop::platform
