#include <gtest/gtest.h>

#include "desktop/src/tracker/scan/scan_roots.hpp"

namespace pellakin::desktop::tracker {
namespace {

TEST(ScanRoots, HomeAndDocumentsWithConsent) {
  const struct {
    const char* root;
    const char* home;
    bool consent, allowed;
  } cases[] = {
      {"/Users/me/Documents/code", "/Users/me", false, false},
      {"/Users/me/Documents/code", "/Users/me/", true, true},
      {"/Users/me/./src/../src", "/Users/me", false, true},
      {"/Users/me/Documents2", "/Users/me", false, true},
      {"/opt/src", "/Users/me", true, false},
      {"/Users/me/../other", "/Users/me", true, false},
      {"/Documents/x", "/", false, false},
      {"/srv", "/", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_root_allowed(c.root, c.home, c.consent), c.allowed) << c.root;
}

}  // namespace
}  // namespace pellakin::desktop::tracker
