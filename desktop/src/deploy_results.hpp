#pragma once
// The deploy-command window's new deploy results: those past the mark it has handled.
#include <cstdint>
#include <string>
#include <vector>

namespace pellakin::desktop {

struct DeployResult {
  std::string text;
  uint64_t seq = 0;
  uint8_t outcome = 0;
};

// Copies of the results numbered above `handled`, in list order.
std::vector<DeployResult> pending_deploy_results(const std::vector<DeployResult>& results, uint64_t handled);

}  // namespace pellakin::desktop
