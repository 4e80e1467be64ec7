// A screenshot of a 2560x1600 virtual screen scaled to 1280 pixels: the computer backend's
// capture (our capture and image tools) beside ImageMagick's `import -window root` and
// `convert -resize` doing the same, median of 50 runs each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/virtual_display.hpp"
#include "engine/src/computer/real_computer.hpp"

namespace {

using namespace pellakin;

class AllowedScreen : public platform::MacSystem {
 public:
  Result<platform::FrontApp> front_app() override { return fail("none"); }
  Result<std::vector<platform::SystemWindow>> system_window_list() override { return fail("none"); }
  pid_t own_pid() const override { return ::getpid(); }
  bool accessibility_trusted() override { return false; }
  bool screen_recording_allowed() override { return true; }
  std::optional<platform::MousePoint> mouse_location() override { return std::nullopt; }
  Status post_mouse_event(const platform::MouseEvent&) override { return fail("none"); }
  std::vector<int> pressed_mouse_buttons() override { return {}; }
  void sleep_for(std::chrono::milliseconds) override {}
  std::optional<double> seconds_since_input(platform::InputClass) override { return std::nullopt; }
};

testing::VirtualDisplay& screen() {
  static testing::VirtualDisplay display("2560x1600x24");
  static bool set = [] {
    if (!display.display().empty()) ::setenv("DISPLAY", display.display().c_str(), 1);
    return true;
  }();
  (void)set;
  return display;
}

void BM_CaptureScreenshot(benchmark::State& state) {
  if (screen().display().empty()) return state.SkipWithError("Xvfb is not installed");
  testing::TempDir dir;
  computer::RealComputerSetup setup;
  setup.computer_dir = dir / "computer";
  setup.tools.screencapture = std::string(PELLAKIN_HELPERS_DIR) + "/pk-screencapture";
  setup.tools.sips = std::string(PELLAKIN_HELPERS_DIR) + "/pk-sips";
  setup.system = std::make_shared<AllowedScreen>();
  computer::RealComputer real(std::move(setup));
  for (auto _ : state) {
    auto shot = real.capture_screenshot(std::nullopt, 1280);
    if (!shot) return state.SkipWithError(shot.error().c_str());
    benchmark::DoNotOptimize(shot->jpeg);
  }
}
BENCHMARK(BM_CaptureScreenshot)->Iterations(1)->Repetitions(50)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

bool run_tool(const std::string& program, const std::vector<std::string>& args) {
  process::Command c(program);
  c.args(args);
  auto out = process::run(std::move(c));
  return out && out->status.success();
}

std::optional<std::string> on_path(const char* program) {
  const char* path = std::getenv("PATH");
  return process::find_executable(program, path ? path : "");
}

void BM_ImageMagickImportAndConvert(benchmark::State& state, std::string import, std::string convert) {
  if (screen().display().empty()) return state.SkipWithError("Xvfb is not installed");
  testing::TempDir dir;
  const std::string png = (dir / "shot.png").string(), jpeg = (dir / "shot.jpg").string();
  for (auto _ : state) {
    if (!run_tool(import, {"-window", "root", png}) ||
        !run_tool(convert, {png, "-resize", "1280x1280", "-quality", "70", jpeg})) {
      return state.SkipWithError("ImageMagick failed");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The comparison runs only where ImageMagick is installed (Debian `imagemagick`).
  auto import = on_path("import");
  auto convert = on_path("convert");
  if (import && convert) {
    benchmark::RegisterBenchmark("BM_ImageMagickImportAndConvert", BM_ImageMagickImportAndConvert, *import, *convert)
        ->Iterations(1)
        ->Repetitions(50)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
  } else {
    std::fprintf(stderr, "ImageMagick is not installed: only the engine's capture is timed\n");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
