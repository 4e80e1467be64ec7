// The face detector over OpenCV's frontal-face cascade. OpenCV's headers stay in this file.
#include <fmt/format.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "desktop/src/video/faces.hpp"

namespace pellakin::desktop::video {
namespace {

constexpr const char* kFrontalFaceCascade = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";

class OpenCvFaceDetector final : public FaceDetector {
 public:
  explicit OpenCvFaceDetector(cv::CascadeClassifier cascade) : cascade_(std::move(cascade)) {}

  Result<std::vector<NormalRect>> detect(std::string_view jpeg) override {
    try {
      const cv::Mat bytes(1, static_cast<int>(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.data()));
      cv::Mat gray = cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
      if (gray.empty() || gray.cols < 1 || gray.rows < 1) return fail("Apple Vision could not open the picture");
      cv::equalizeHist(gray, gray);
      std::vector<cv::Rect> found;
      cascade_.detectMultiScale(gray, found, 1.1, 5, 0, cv::Size(24, 24));
      const double width = gray.cols, height = gray.rows;
      std::vector<NormalRect> out;
      // The cascade measures from the top-left; the finder takes bottom-left rectangles.
      for (const auto& r : found)
        out.push_back({r.x / width, 1.0 - (r.y + r.height) / height, r.width / width, r.height / height});
      return out;
    } catch (const cv::Exception& e) {
      return failf("Apple Vision could not read the picture: {}", e.what());
    }
  }

 private:
  cv::CascadeClassifier cascade_;
};

}  // namespace

Result<std::unique_ptr<FaceDetector>> opencv_face_detector() {
  try {
    cv::CascadeClassifier cascade;
    if (!cascade.load(kFrontalFaceCascade) || cascade.empty()) return fail("Apple Vision face finder is missing");
    return std::unique_ptr<FaceDetector>(std::make_unique<OpenCvFaceDetector>(std::move(cascade)));
  } catch (const cv::Exception&) {
    return fail("Apple Vision face finder is missing");
  }
}

}  // namespace pellakin::desktop::video
