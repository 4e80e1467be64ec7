#pragma once
// The computer tools that only look: status, the app and window lists, snapshots with refs and
// screenshots mapped to screen points. Each backend call is one job on the blocking pool whose
// waiting and step times go into the call's metrics.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/computer/action_jobs.hpp"
#include "engine/src/computer/call_log.hpp"
#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/computer/front_window.hpp"
#include "engine/src/computer/tool_args.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::computer {

inline constexpr uint32_t kScreenshotMaxEdge = 1280;

Json apps_to_json(const std::vector<AppEntry>& apps);
void drop_off_limits_windows(std::vector<std::pair<std::string, std::string>>& windows);
// SipHash-1-3 with zero keys over the length (8 bytes, little-endian) and the bytes.
uint64_t image_hash(std::string_view bytes);
// Stores the mapping with the time now (none: the layout is unknown) and counts a changed image.
void record_screenshot(core::Core& core, std::string_view agent_id, const std::optional<ScreenshotMapping>& mapping,
                       uint64_t hash);
// "display {} at {},{} size {}x{}" for each display to mention beside the captured one.
std::vector<std::string> display_lines(const std::vector<HelperDisplay>& displays,
                                       const std::optional<HelperDisplay>& captured, bool region_requested);

// Blocking jobs. The snapshot's front check refuses windows that show the product.
Result<Snapshot> snapshot_job_with_front_check(ComputerBackend& backend, const SnapshotRequest& request, bool front_check);
// With a judgement taken before, a capture during which the judgement changed is thrown away.
Result<Screenshot> screenshot_job(ComputerBackend& backend, std::optional<ScreenRegion> area, uint32_t max_edge,
                                  const std::optional<FrontVerdict>& before);

// `agent` is the caller's effective record; `task` its running task.
rt::Task<Result<Json>> run_read_tool(core::CorePtr core, agent::Agent agent, int64_t task, ComputerAction action,
                                     std::shared_ptr<CallMetrics> metrics);

}  // namespace pellakin::computer
