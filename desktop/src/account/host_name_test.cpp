// The device name the service lists this computer by.
#include "desktop/src/account/host_name.hpp"

#include <gtest/gtest.h>

namespace pellakin::desktop {
namespace {

TEST(HostNames, AreCleanedForTheDeviceName) {
  EXPECT_EQ(clean_host_name("studio\n"), "studio");
  EXPECT_EQ(clean_host_name("  my\tmac  "), "my mac");
  EXPECT_EQ(clean_host_name(std::string(70, 'a')), std::string(64, 'a'));
  EXPECT_EQ(clean_host_name(std::string(63, 'a') + "  b"), std::string(63, 'a'));
  EXPECT_EQ(clean_host_name("a\xc2\x85" "b"), "a b");
  EXPECT_EQ(clean_host_name(""), "Desktop app");
  EXPECT_EQ(clean_host_name("\x01\x02"), "Desktop app");
}

}  // namespace
}  // namespace pellakin::desktop
