#pragma once
// Editing proxies: a light H.264 copy of a media with its shorter side at 720 or 1080 pixels,
// optionally with timed regions blurred or covered in black, reused while it still matches.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/video/media_scheme.hpp"

namespace pellakin::desktop::video {

// The encoder: Debian's ffmpeg has no VideoToolbox, so libx264 at the same bit rates.
inline const std::vector<std::string> kProxyVideoEncoder = {"-c:v", "libx264", "-preset", "veryfast"};

struct BlurArea {
  double x = 0, y = 0, w = 0, h = 0;  // fractions of the frame, from its top-left corner
};

struct BlurRegion {
  double from = 0, to = 0;  // milliseconds
  BlurArea box;
  bool solid = false;  // a black box instead of a blur
};

using ProxyProgress = std::function<void(const Json&)>;

// The `blurs` argument as the page sends it (absent or null: none); the reader's own message.
Result<std::vector<BlurRegion>> read_blur_regions(const Json& value);
// The command's checks ("too many blurs", "invalid blur") and the box rounding; regions that
// end up thinner than 0.001 are dropped.
Result<std::vector<BlurRegion>> normalise_blurs(const std::vector<BlurRegion>& regions);

// "1500-4000:0.10000,0.20000,0.30000,0.25000[:solid]" joined with ";".
std::string blur_description(const std::vector<BlurRegion>& regions);
Json proxy_progress_event(double fraction);
std::string proxy_scale_filter(ProxyQuality quality);
std::string proxy_blur_graph(const std::vector<BlurRegion>& regions, ProxyQuality quality);
std::vector<std::string> proxy_ffmpeg_args(const std::filesystem::path& source, const std::filesystem::path& working,
                                           ProxyQuality quality, const std::vector<BlurRegion>& regions);
// The proxy path with its extension replaced: "mp4.part", "mp4.blurs".
std::filesystem::path proxy_sibling(const std::filesystem::path& proxy, const char* ext);

// True when a finished proxy at `proxy` can be answered without rendering: a non-empty regular
// file and, for a request without regions, no side file saying it carries regions.
bool proxy_reusable(const std::filesystem::path& proxy, const std::vector<BlurRegion>& regions);

// Makes or reuses the proxy; on success the last event sent had fraction 1.
Status make_proxy(const std::filesystem::path& ffmpeg, const std::filesystem::path& source,
                  const std::filesystem::path& proxy, double duration_seconds, ProxyQuality quality,
                  const std::vector<BlurRegion>& regions, const ProxyProgress& progress);

// The probe for the duration, then make_proxy.
Status proxy_task(const std::filesystem::path& ffmpeg, const std::filesystem::path& ffprobe,
                  const std::filesystem::path& source, const std::filesystem::path& proxy,
                  const std::vector<BlurRegion>& regions, ProxyQuality quality, const ProxyProgress& progress);

}  // namespace pellakin::desktop::video
