#include "engine/src/computer/computer_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::computer {
namespace {

TEST(ComputerStatusReply, MembersInOrderAndNoErrorAsNull) {
  ComputerStatus s;
  s.installed = true;
  s.screen_recording = true;
  s.enabled = true;
  s.steps_used = 3;
  s.max_steps = 40;
  EXPECT_EQ(json::write(computer_status_json(s)),
            R"({"installed":true,"accessibility":false,"screenRecording":true,"microphone":false,"enabled":true,)"
            R"("active":false,"stopped":false,"stepsUsed":3,"maxSteps":40,"error":null})");
  s.error = "helper missing";
  EXPECT_EQ(json::write(computer_status_json(s)).substr(json::write(computer_status_json(s)).find("\"stepsUsed\"")),
            R"("stepsUsed":3,"maxSteps":40,"error":"helper missing"})");
}

}  // namespace
}  // namespace pellakin::computer
