#include "engine/src/platform/login_item.hpp"

#include <gtest/gtest.h>

namespace pellakin::platform {
namespace {

TEST(LoginItem, PropertyListAndAutostartEntryTexts) {
  EXPECT_EQ(launch_agent_plist({"/Apps/A&B <x>/pellakin", "serve", "--data-dir", "/d \"q\""}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>com.pellakin.app</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Apps/A&amp;B &lt;x&gt;/pellakin</string>\n"
            "    <string>serve</string>\n"
            "    <string>--data-dir</string>\n"
            "    <string>/d &quot;q&quot;</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "</dict>\n"
            "</plist>\n");
  auto entry = autostart_entry({"/opt/p k/pellakin", "serve", "--data-dir", "/d/$x\\y 100%"});
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nExec=\"/opt/p k/pellakin\" \"serve\" \"--data-dir\" \"/d/\\\\$x\\\\\\\\y 100%%\"\n"),
            std::string::npos)
      << *entry;
  EXPECT_FALSE(autostart_entry({"/a\nb"}));
}

}  // namespace
}  // namespace pellakin::platform
