// The storage overview walks every workspace and the data folder's own folders: how long one
// overview takes over about 400,000 files, beside `du -sb` over the same folders (the floor: it does
// the same walk with nothing else). Prints one table; asserts nothing.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process/process.hpp"
#include "base/rt/runtime.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/dispatch/dispatcher.hpp"
#include "bench/fresh_core.hpp"
#include "bench/timing.hpp"

namespace {

using namespace pellakin;
using bench::bench_clock;
using bench::ms_since;

// `folders` folders of `files` small files each under `root`.
void storage_fill(const std::filesystem::path& root, int folders, int files) {
  for (int d = 0; d < folders; ++d) {
    const auto dir = root / ("d" + std::to_string(d));
    std::filesystem::create_directories(dir);
    for (int f = 0; f < files; ++f) std::ofstream(dir / ("f" + std::to_string(f))) << "0123456789";
  }
}

}  // namespace

int main() {
  testing::TempDir dir;
  const auto data = dir / "data";
  const auto workspace = dir / "work" / "site";
  std::filesystem::create_directories(data);
  // 388,900 files in 389 folders: with the agent's attachments walked twice (its own figure and
  // the kind's), just inside the walk budget of 400,000 entries.
  storage_fill(workspace, 279, 1000);
  storage_fill(data / "cache", 100, 1000);
  storage_fill(data / "attachments" / "a1", 10, 990);

  auto core = bench::open_fresh_core(data);
  if (!core) return 1;
  auto added = core->db.execute("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
                                "VALUES ('a1', 'Site', 'claude', ?1, 0, 'idle', 1)",
                                workspace.string());
  if (!added) return 1;

  double overview_ms = 1e18, du_ms = 1e18;
  bool truncated = false;
  for (int round = 0; round < 3; ++round) {
    auto start = bench_clock::now();
    auto reply = rt::block_on(
        dispatch::call_command(dispatch::CommandContext{core, nullptr}, "storage_overview", Json::object()));
    overview_ms = std::min(overview_ms, ms_since(start));
    if (!reply) {
      std::fprintf(stderr, "error: %s\n", reply.error().c_str());
      return 1;
    }
    truncated = json::parse(*reply).value()["truncated"].get<bool>();

    process::Command du("du");
    du.args({"-sb", workspace.string(), data.string()}).std_in(process::Stdio::null);
    start = bench_clock::now();
    auto out = process::run(std::move(du));
    du_ms = std::min(du_ms, ms_since(start));
    if (!out || !out->status.success()) return 1;
  }
  std::printf("%-34s %12s\n", "measure (best of 3)", "ms");
  std::printf("%-34s %12.1f\n", "storage_overview, 388,900 files", overview_ms);
  std::printf("%-34s %12.1f\n", "du -sb, same folders", du_ms);
  std::printf("%-34s %12.2f\n", "ratio (aim: at most 1.5)", overview_ms / du_ms);
  std::printf("%-34s %12s\n", "truncated", truncated ? "yes" : "no");
  return 0;
}
