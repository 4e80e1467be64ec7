#include "desktop/src/deploy_results.hpp"

namespace pellakin::desktop {

std::vector<DeployResult> pending_deploy_results(const std::vector<DeployResult>& results, uint64_t handled) {
  std::vector<DeployResult> pending;
  for (const auto& r : results)
    if (r.seq > handled) pending.push_back(r);
  return pending;
}

}  // namespace pellakin::desktop
