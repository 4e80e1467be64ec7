// The address of the service's desktop sign-in page.
#include "desktop/src/account/sign_in.hpp"

#include <gtest/gtest.h>

namespace pellakin::desktop {
namespace {

TEST(SignInAddress, KeepsOnlyTheServiceOriginAndFourPairsInOrder) {
  EXPECT_EQ(sign_in_address("https://x.example:8443/some/path?y=1#f", "c+/", "s", "i d", "Mac é"),
            "https://x.example:8443/connect/desktop?challenge=c%2B%2F&state=s&install_id=i+d&device=Mac+%C3%A9");
}

}  // namespace
}  // namespace pellakin::desktop
