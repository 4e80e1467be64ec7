// The face detector over OpenCV's frontal-face cascade. OpenCV's headers stay in this file.
// The picture is decoded with libjpeg, not OpenCV's imgcodecs: that library brings a hundred
// more shared libraries (GDAL, GDCM, Poppler…) into every program of the desktop, and their
// load costs each start a good half second.
// OpenCL stays off, on every thread that runs the cascade: OpenCV would otherwise load the
// OpenCL runtime on first use, whose thread-local block the leak check at exit cannot read (the
// program and its tests crash in the check), and a small cascade gains nothing from it.
#include <fmt/format.h>

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

#include <opencv2/core.hpp>
#include <opencv2/core/ocl.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "desktop/src/video/faces.hpp"

namespace pellakin::desktop::video {
namespace {

constexpr const char* kFrontalFaceCascade = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Only C objects live between setjmp and the decoder's longjmp.
bool decode_gray_jpeg(std::string_view jpeg, std::vector<unsigned char>& pixels, unsigned& width, unsigned& height) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr common) { std::longjmp(reinterpret_cast<JpegError*>(common->err)->jump, 1); };
  err.mgr.output_message = [](j_common_ptr) {};
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  width = info.output_width;
  height = info.output_height;
  pixels.assign(static_cast<std::size_t>(width) * height, 0);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + static_cast<std::size_t>(info.output_scanline) * width;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

class OpenCvFaceDetector final : public FaceDetector {
 public:
  explicit OpenCvFaceDetector(cv::CascadeClassifier cascade) : cascade_(std::move(cascade)) {}

  Result<std::vector<NormalRect>> detect(std::string_view jpeg) override {
    try {
      cv::ocl::setUseOpenCL(false);  // per thread: the caller's thread may be a new one
      std::vector<unsigned char> pixels;
      unsigned w = 0, h = 0;
      if (!decode_gray_jpeg(jpeg, pixels, w, h) || w < 1 || h < 1) return fail("Apple Vision could not open the picture");
      cv::Mat gray(static_cast<int>(h), static_cast<int>(w), CV_8UC1, pixels.data());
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
    cv::ocl::setUseOpenCL(false);
    cv::CascadeClassifier cascade;
    if (!cascade.load(kFrontalFaceCascade) || cascade.empty()) return fail("Apple Vision face finder is missing");
    return std::unique_ptr<FaceDetector>(std::make_unique<OpenCvFaceDetector>(std::move(cascade)));
  } catch (const cv::Exception&) {
    return fail("Apple Vision face finder is missing");
  }
}

}  // namespace pellakin::desktop::video
