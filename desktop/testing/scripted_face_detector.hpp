#pragma once
// Test helper: a face detector that answers boxes from a script instead of looking at pictures.
// The script is JSON: {"frames": [[[x, y, w, h], ...], ...], "delayMs": N}; picture i gets the
// boxes of entry i modulo their count (bottom-left rectangles, as a detector gives them), after
// N milliseconds, so a test can keep a face job busy.
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "desktop/src/video/faces.hpp"

namespace pellakin::desktop::testing {

class ScriptedFaceDetector final : public video::FaceDetector {
 public:
  ScriptedFaceDetector(std::vector<std::vector<video::NormalRect>> frames, int delay_ms)
      : frames_(std::move(frames)), delay_ms_(delay_ms) {}

  Result<std::vector<video::NormalRect>> detect(std::string_view jpeg) override {
    if (jpeg.size() < 4) return fail("Apple Vision could not open the picture");
    if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    if (frames_.empty()) return std::vector<video::NormalRect>{};
    return frames_[seen_++ % frames_.size()];
  }

  // The maker for video::set_face_detector_maker, reading the script once per scan.
  static video::FaceDetectorMaker maker(std::string script_path) {
    return [script_path]() -> Result<std::unique_ptr<video::FaceDetector>> {
      std::ifstream in(script_path);
      auto script = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
      if (!script) return fail("Apple Vision face finder is missing");
      std::vector<std::vector<video::NormalRect>> frames;
      for (const auto& boxes : (*script).value("frames", Json::array())) {
        auto& frame = frames.emplace_back();
        for (const auto& b : boxes)
          frame.push_back({b[0].get<double>(), b[1].get<double>(), b[2].get<double>(), b[3].get<double>()});
      }
      return std::unique_ptr<video::FaceDetector>(
          std::make_unique<ScriptedFaceDetector>(std::move(frames), (*script).value("delayMs", 0)));
    };
  }

 private:
  std::vector<std::vector<video::NormalRect>> frames_;
  int delay_ms_;
  std::size_t seen_ = 0;
};

}  // namespace pellakin::desktop::testing
