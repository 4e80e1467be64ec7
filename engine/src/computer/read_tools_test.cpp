#include "engine/src/computer/read_tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::computer {
namespace {

TEST(AppListing, EachAppsMembersInOrderAndNoBundleAsNull) {
  std::vector<AppEntry> apps = {{"Safari", "com.apple.Safari", true}, {"xterm", std::nullopt, false}};
  EXPECT_EQ(json::write(apps_to_json(apps)),
            R"([{"name":"Safari","bundleId":"com.apple.Safari","frontmost":true},)"
            R"({"name":"xterm","bundleId":null,"frontmost":false}])");
  EXPECT_EQ(json::write(apps_to_json({})), "[]");
}

}  // namespace
}  // namespace pellakin::computer
