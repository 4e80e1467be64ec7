#pragma once
// The face finder: ffmpeg streams one JPEG picture per interval through a pipe, a face detector
// looks at each in memory, and the boxes come back picture by picture from the top-left corner.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/video/normal_rect.hpp"

namespace pellakin::desktop::video {

class FaceDetector {
 public:
  virtual ~FaceDetector() = default;
  // The faces in one JPEG picture, or the failure's text.
  virtual Result<std::vector<NormalRect>> detect(std::string_view jpeg) = 0;
};

// Makes the detector of a scan; tests install a scripted one.
using FaceDetectorMaker = std::function<Result<std::unique_ptr<FaceDetector>>()>;
void set_face_detector_maker(FaceDetectorMaker maker);
Result<std::unique_ptr<FaceDetector>> make_face_detector();
// The product's detector (OpenCV's frontal-face cascade).
Result<std::unique_ptr<FaceDetector>> opencv_face_detector();

struct FaceBox {
  double x = 0, y = 0, w = 0, h = 0;  // top-left origin, four decimals
};
struct FaceFrame {
  uint64_t at = 0;
  std::vector<FaceBox> faces;
};
struct FaceScan {
  uint32_t every_ms = 0;
  uint32_t width = 0, height = 0;
  std::vector<FaceFrame> frames;
};

inline constexpr std::size_t kMaxFacePictures = 3000;

// Clamped, turned to the top-left origin and rounded; nothing for an unusable box.
std::optional<FaceBox> face_box_from(const NormalRect& rect);
// The asked interval (200 when absent) raised so the whole duration fits in 3000 pictures;
// "everyMs must be between 100 and 2000" outside those.
Result<uint32_t> face_interval(std::optional<uint32_t> every_ms, double duration_seconds);
// Width and height of the first video stream as shown (exchanged for a quarter turn).
std::optional<std::pair<uint32_t, uint32_t>> shown_picture_size(const Json& report);

// Cuts complete JPEG pictures (FF D8 ... FF D9) out of a byte stream fed in pieces.
class JpegCutter {
 public:
  // Appends the bytes and gives the pictures now complete; "ffmpeg sent a picture that is too
  // big" once 16 MiB are buffered without a picture's end.
  Result<std::vector<std::string>> feed(std::string_view bytes);

 private:
  std::string buffer_;
  std::size_t search_from_ = 2;
};

Result<FaceScan> find_faces(const std::filesystem::path& ffprobe, const std::filesystem::path& ffmpeg,
                            const std::filesystem::path& video, std::optional<uint32_t> every_ms);
// {"everyMs","width","height","frames":[{"at","faces":[{"x","y","w","h"}]}]}
Json face_scan_json(const FaceScan& scan);

}  // namespace pellakin::desktop::video
