#include "desktop/src/video/faces.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/video/replaceable_maker.hpp"
#include "desktop/src/video/ffmpeg_run.hpp"
#include "desktop/src/video/probe.hpp"

namespace pellakin::desktop::video {
namespace {

constexpr std::size_t kMaxPictureBytes = 16777216;

ReplaceableMaker<FaceDetector>& face_detector_maker() {
  static ReplaceableMaker<FaceDetector> maker(opencv_face_detector);
  return maker;
}

double clamp01(double v) { return std::min(1.0, std::max(0.0, v)); }
double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

std::optional<uint32_t> stream_side(const Json& stream, const char* key) {
  auto it = stream.find(key);
  if (it == stream.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto n = it->get<uint64_t>();
    if (n >= 1 && n <= UINT32_MAX) return static_cast<uint32_t>(n);
  } else if (it->is_number_integer()) {
    auto n = it->get<int64_t>();
    if (n >= 1 && n <= int64_t{UINT32_MAX}) return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

std::optional<double> stream_rotation(const Json& stream) {
  if (auto list = stream.find("side_data_list"); list != stream.end() && list->is_array())
    for (const auto& item : *list)
      if (item.is_object())
        if (auto r = item.find("rotation"); r != item.end() && r->is_number()) return r->get<double>();
  auto tags = stream.find("tags");
  if (tags == stream.end() || !tags->is_object()) return std::nullopt;
  auto rotate = tags->find("rotate");
  if (rotate == tags->end()) return std::nullopt;
  if (rotate->is_number()) return rotate->get<double>();
  if (!rotate->is_string()) return std::nullopt;
  const std::string text(text::trim(rotate->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

// test seam
void set_face_detector_maker(FaceDetectorMaker maker) { face_detector_maker().set(std::move(maker)); }

Result<std::unique_ptr<FaceDetector>> make_face_detector() { return face_detector_maker().make(); }

std::optional<FaceBox> face_box_from(const NormalRect& r) {
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.w) || !std::isfinite(r.h)) return std::nullopt;
  const double x = clamp01(r.x);
  const double w = clamp01(r.x + r.w) - x;
  if (w <= 0) return std::nullopt;
  const double y = clamp01(1 - (r.y + r.h));
  const double h = clamp01(1 - r.y) - y;
  if (h <= 0) return std::nullopt;
  return FaceBox{round4(x), round4(y), round4(w), round4(h)};
}

Result<uint32_t> face_interval(std::optional<uint32_t> every_ms, double duration_seconds) {
  const uint32_t asked = every_ms.value_or(200);
  if (asked < 100 || asked > 2000) return failf("everyMs must be between {} and {}", 100, 2000);
  uint64_t d = 0;
  if (std::isfinite(duration_seconds) && duration_seconds > 0) {
    const double ms = std::ceil(duration_seconds * 1000.0);
    d = ms >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(ms);
  }
  const uint64_t k = (d / 3000 + (d % 3000 != 0) + 9) / 10;
  if (k >= 429496730) return UINT32_MAX;
  return std::max<uint32_t>(asked, static_cast<uint32_t>(10 * k));
}

std::optional<std::pair<uint32_t, uint32_t>> shown_picture_size(const Json& report) {
  if (!report.is_object()) return std::nullopt;
  auto streams = report.find("streams");
  if (streams == report.end() || !streams->is_array()) return std::nullopt;
  for (const auto& stream : *streams) {
    if (!stream.is_object()) continue;
    auto type = stream.find("codec_type");
    if (type == stream.end() || !type->is_string() || type->get_ref<const std::string&>() != "video") continue;
    auto w = stream_side(stream, "width"), h = stream_side(stream, "height");
    if (!w || !h) return std::nullopt;
    if (auto rotation = stream_rotation(stream)) {
      auto turn = static_cast<int64_t>(std::round(*rotation)) % 180;
      if (turn < 0) turn += 180;
      if (turn == 90) std::swap(w, h);
    }
    return std::pair{*w, *h};
  }
  return std::nullopt;
}

Result<std::vector<std::string>> JpegCutter::feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<std::string> pictures;
  for (;;) {
    const auto start = buffer_.find("\xFF\xD8");
    if (start == std::string::npos) {
      // Keep a last FF: it may be the first half of a start marker.
      const bool keep = !buffer_.empty() && static_cast<unsigned char>(buffer_.back()) == 0xFF;
      buffer_.erase(0, keep ? buffer_.size() - 1 : buffer_.size());
      search_from_ = 2;
      return pictures;
    }
    if (start > 0) {
      buffer_.erase(0, start);
      search_from_ = 2;
    }
    const auto end = buffer_.find("\xFF\xD9", search_from_);
    if (end == std::string::npos) {
      if (buffer_.size() > kMaxPictureBytes) return fail("ffmpeg sent a picture that is too big");
      search_from_ = std::max<std::size_t>(2, buffer_.size() - 1);
      return pictures;
    }
    pictures.push_back(buffer_.substr(0, end + 2));
    buffer_.erase(0, end + 2);
    search_from_ = 2;
  }
}

Result<FaceScan> find_faces(const std::filesystem::path& ffprobe, const std::filesystem::path& ffmpeg,
                            const std::filesystem::path& video, std::optional<uint32_t> every_ms) {
  auto report = ffprobe_json(ffprobe, video);
  if (!report) return std::unexpected(report.error());
  const auto size = shown_picture_size(*report);
  if (!size) return fail("this file has no picture");
  auto interval = face_interval(every_ms, parse_probe(*report).duration_seconds);
  if (!interval) return std::unexpected(interval.error());
  FaceScan scan{*interval, size->first, size->second, {}};

  auto child = start_ffmpeg(ffmpeg,
                            {"-nostdin", "-hide_banner", "-loglevel", "error", "-i", video.string(), "-an", "-sn", "-dn",
                             "-map", "0:v:0", "-vf", fmt::format("fps=1000/{},scale={}:-2", *interval, 640), "-c:v",
                             "mjpeg", "-q:v", "5", "-f", "image2pipe", "-"},
                            process::Stdio::pipe);
  if (!child) return std::unexpected(child.error());
  auto drain = StderrDrain::start(std::move(child->stderr_pipe()));
  if (!drain) return std::unexpected(drain.error());

  std::optional<std::string> failure;
  std::unique_ptr<FaceDetector> detector;
  JpegCutter cutter;
  {
    std::string buf(262144, '\0');
    while (!failure && scan.frames.size() < kMaxFacePictures) {
      ssize_t got = ::read(child->stdout_pipe().get(), buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failure = fmt::format("ffmpeg output error: {}", fs::errno_text(errno));
        break;
      }
      if (got == 0) break;
      auto pictures = cutter.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
      if (!pictures) {
        failure = pictures.error();
        break;
      }
      for (const auto& picture : *pictures) {
        if (scan.frames.size() >= kMaxFacePictures) break;
        if (!detector) {
          auto made = make_face_detector();
          if (!made) {
            failure = made.error();
            break;
          }
          detector = std::move(*made);
        }
        auto rects = detector->detect(picture);
        if (!rects) {
          failure = rects.error();
          break;
        }
        FaceFrame frame{static_cast<uint64_t>(scan.frames.size()) * *interval, {}};
        for (const auto& rect : *rects)
          if (auto box = face_box_from(rect)) frame.faces.push_back(*box);
        scan.frames.push_back(std::move(frame));
      }
    }
  }
  child->stdout_pipe().reset();
  const bool at_limit = scan.frames.size() >= kMaxFacePictures;
  if (failure || at_limit) child->kill();
  auto status = child->wait();
  if (!status) {
    (*drain)->leave();
    return failf("ffmpeg stopped: {}", status.error());
  }
  const auto messages = (*drain)->join();
  if (failure) return fail(*failure);
  if (!status->success() && !at_limit) return failf("ffmpeg could not read the video: {}", messages);
  return scan;
}

Json face_scan_json(const FaceScan& scan) {
  Json frames = Json::array();
  for (const auto& frame : scan.frames) {
    Json faces = Json::array();
    for (const auto& f : frame.faces) faces.push_back(Json{{"x", f.x}, {"y", f.y}, {"w", f.w}, {"h", f.h}});
    frames.push_back(Json{{"at", frame.at}, {"faces", std::move(faces)}});
  }
  Json out = Json::object();
  out["everyMs"] = scan.every_ms;
  out["width"] = scan.width;
  out["height"] = scan.height;
  out["frames"] = std::move(frames);
  return out;
}

}  // namespace pellakin::desktop::video
