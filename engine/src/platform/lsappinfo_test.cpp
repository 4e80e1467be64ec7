#include "engine/src/platform/lsappinfo.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace pellakin::platform {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A scripted lsappinfo: "front" prints $FRONT_ANSWER, "info ..." checks its arguments and
// prints the info answer.
std::string scripted(testing::TempDir& dir, const std::string& front, const std::string& info, bool stuck = false) {
  return dir
      .write("lsappinfo",
             "#!/bin/sh\n" + std::string(stuck ? "sleep 30\n" : "") +
                 "if [ \"$1\" = front ]; then printf '%s' '" + front + "'; exit 0; fi\n"
                 "[ \"$*\" = \"info -only name -only bundleid -only pid " + trimmed(front) +
                 "\" ] || exit 3\nprintf '%s' '" + info + "'\n",
             0755)
      .string();
}

TEST(Lsappinfo, TheFrontAppFromTheScriptedProgram) {
  struct Case {
    const char* name;
    std::string front, info, outcome;
  };
  const std::string info = "\"LSDisplayName\"=\"Safari\"\n\"CFBundleIdentifier\"=\"com.apple.Safari\"\n\"pid\"=412\n";
  const std::vector<Case> cases = {
      {"all three", "ASN:0x0-0x1d01d:\n", info, "Safari com.apple.Safari 412"},
      {"no display name", "ASN:0x0-0x1d01d:", "\"LSDisplayName\"=\"\"\n\"CFBundleIdentifier\"=\"org.x\"\n\"pid\"=7\n",
       "org.x org.x 7"},
      {"later line wins", "ASN:0x1:", info + "\"CFBundleIdentifier\"=\"com.other\"\n", "Safari com.other 412"},
      {"unquoted name", "ASN:0x1:", "\"LSDisplayName\"=Safari\n\"pid\"=412\n", "cannot tell which app is in front"},
      {"no pid", "ASN:0x1:", "\"LSDisplayName\"=\"Safari\"\n", "cannot tell which app is in front"},
      {"pid past 32 bits", "ASN:0x1:", "\"LSDisplayName\"=\"Safari\"\n\"pid\"=4294967296\n",
       "cannot tell which app is in front"},
      {"not an ASN", "PSN:0x1:", info, "cannot tell which app is in front"},
      {"a space inside", "ASN:0x1 0x2:", info, "cannot tell which app is in front"},
      {"no answer", "", info, "cannot tell which app is in front"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto app = front_app_lsappinfo(scripted(dir, c.front, c.info));
    std::string got = app ? app->name + " " + app->bundle_id.value_or("-") + " " + std::to_string(app->pid) : app.error();
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

TEST(Lsappinfo, AStuckProgramIsEndedAndGivesNoAnswer) {
  testing::TempDir dir;
  EXPECT_EQ(front_app_lsappinfo(scripted(dir, "ASN:0x1:", "", true)).error(), "cannot tell which app is in front");
  EXPECT_EQ(run_lsappinfo((dir / "missing").string(), {"front"}), std::nullopt);
}

}  // namespace
}  // namespace pellakin::platform
