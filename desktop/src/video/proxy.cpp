#include "desktop/src/video/proxy.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/video/ffmpeg_run.hpp"
#include "desktop/src/video/probe.hpp"

namespace pellakin::desktop::video {
namespace {

namespace stdfs = std::filesystem;

using Form = json::fields::ArrayForm;

// Frame fractions, each any JSON number.
constexpr record::Field<BlurArea> blur_area_fields[] = {
    record::Field<BlurArea>{"x", &BlurArea::x}.must(),
    record::Field<BlurArea>{"y", &BlurArea::y}.must(),
    record::Field<BlurArea>{"w", &BlurArea::w}.must(),
    record::Field<BlurArea>{"h", &BlurArea::h}.must(),
};

Result<BlurArea> read_area(const Json& v) {
  return record::read_record<BlurArea>("BlurArea", v, blur_area_fields, Form::every_field);
}

Result<bool> read_variant_name(const std::string& name) {
  if (name == "blur" || name == "solid") return name == "solid";
  return failf("unknown variant `{}`, expected `blur` or `solid`", name);
}

// The fill is named as a plain word or as a one-key map with null: true for a solid box.
Result<bool> read_fill(const Json& v) {
  if (v.is_string()) return read_variant_name(v.get<std::string>());
  if (v.is_object()) {
    if (v.size() != 1) return fail(json::invalid_value(v, "map with a single key"));
    auto solid = read_variant_name(v.begin().key());
    if (!solid) return solid;
    if (!v.begin().value().is_null()) return fail(json::invalid_type(v.begin().value(), "unit variant"));
    return solid;
  }
  return fail(json::invalid_type(v, "string or map"));
}

constexpr record::Field<BlurRegion> blur_region_fields[] = {
    record::Field<BlurRegion>{"from", &BlurRegion::from}.must(),
    record::Field<BlurRegion>{"to", &BlurRegion::to}.must(),
    record::read_by<&BlurRegion::box, read_area>("box").must(),
    record::read_by<&BlurRegion::solid, read_fill>("fill"),
};

double round_to(double v, double scale) { return std::round(v * scale) / scale; }

std::string five(double v) { return fmt::format("{:.5f}", v); }
std::string seconds3(double ms) { return fmt::format("{:.3f}", ms / 1000.0); }

// A whole signed decimal: an optional sign and digits only.
std::optional<int64_t> whole_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Follows ffmpeg's "-progress" lines and sends a fraction whenever it moved by 0.01 or reached 1.
class ProgressReader {
 public:
  ProgressReader(double duration, const ProxyProgress& progress) : duration_(duration), progress_(progress) {}

  void line(std::string_view raw) {
    auto line = text::trim(raw);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const auto key = text::trim(line.substr(0, eq));
    const auto value = text::trim(line.substr(eq + 1));
    double fraction = 0;
    if (key == "progress") {
      if (value != "end") return;
      fraction = 1;
    } else if (key == "out_time_us" || key == "out_time_ms") {
      auto us = whole_number(value);
      if (!us || *us < 0) return;
      if (duration_ > 0 && std::isfinite(duration_))
        fraction = std::min(1.0, static_cast<double>(*us) / 1000000.0 / duration_);
      fraction = std::min(fraction, 0.99);
    } else {
      return;
    }
    if ((last_ < 1 && fraction >= 1) || fraction - last_ >= 0.01) send(fraction);
  }
  void finish() {
    if (last_ < 1) send(1);
  }

 private:
  void send(double fraction) {
    last_ = fraction;
    if (progress_) progress_(proxy_progress_event(fraction));
  }
  double duration_;
  const ProxyProgress& progress_;
  double last_ = -1;
};

// Reads the progress lines to the end of the output; after a read error or a line that is not
// UTF-8 the rest is still drained, so ffmpeg never waits on a full pipe.
void follow_progress(UniqueFd& out, ProgressReader& reader) {
  std::string pending;
  char buf[8192];
  bool reading = true;
  for (;;) {
    ssize_t got = ::read(out.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (!reading) continue;
    pending.append(buf, static_cast<std::size_t>(got));
    std::size_t at = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', at)) {
      std::string_view line(pending.data() + at, nl - at);
      at = nl + 1;
      if (!text::is_valid_utf8(line)) {
        reading = false;
        break;
      }
      reader.line(line);
    }
    pending.erase(0, at);
  }
  out.reset();
}

Status file_error(const std::error_code& ec) { return failf("file error: {}", ec.message()); }

}  // namespace

Result<std::vector<BlurRegion>> read_blur_regions(const Json& value) {
  if (value.is_null()) return std::vector<BlurRegion>{};
  return record::read_records<BlurRegion>("BlurRegion", value, blur_region_fields, Form::every_field);
}

Result<std::vector<BlurRegion>> normalise_blurs(const std::vector<BlurRegion>& regions) {
  if (regions.size() > 200) return fail("too many blurs");
  std::vector<BlurRegion> kept;
  for (const auto& r : regions) {
    const double numbers[] = {r.from, r.to, r.box.x, r.box.y, r.box.w, r.box.h};
    for (double n : numbers)
      if (!std::isfinite(n)) return fail("invalid blur");
    if (r.from < 0 || r.to <= r.from || r.box.w <= 0 || r.box.h <= 0) return fail("invalid blur");
    BlurRegion n = r;
    n.box.x = round_to(std::min(1.0, std::max(0.0, r.box.x)), 100000);
    n.box.y = round_to(std::min(1.0, std::max(0.0, r.box.y)), 100000);
    n.box.w = round_to(std::min(r.box.w, 1 - n.box.x), 100000);
    if (n.box.w <= 0.001) continue;
    n.box.h = round_to(std::min(r.box.h, 1 - n.box.y), 100000);
    if (n.box.h <= 0.001) continue;
    kept.push_back(n);
  }
  return kept;
}

std::string blur_description(const std::vector<BlurRegion>& regions) {
  std::string out;
  for (const auto& r : regions) {
    if (!out.empty()) out += ';';
    out += fmt::format("{:.0f}-{:.0f}:{},{},{},{}{}", std::round(r.from), std::round(r.to), five(r.box.x),
                       five(r.box.y), five(r.box.w), five(r.box.h), r.solid ? ":solid" : "");
  }
  return out;
}

Json proxy_progress_event(double fraction) {
  Json event = Json::object();
  event["fraction"] = std::isfinite(fraction) ? Json(std::min(1.0, std::max(0.0, fraction))) : Json(nullptr);
  event["stage"] = "proxy";
  return event;
}

std::string proxy_scale_filter(ProxyQuality quality) {
  const int limit = quality == ProxyQuality::P1080 ? 1080 : 720;
  return fmt::format("scale=w=if(gt(iw\\,ih)\\,-2\\,trunc(min({0}\\,iw)/2)*2):h=if(gt(iw\\,ih)\\,trunc(min({0}\\,ih)/2)*2\\,-2)",
                     limit);
}

std::string proxy_blur_graph(const std::vector<BlurRegion>& regions, ProxyQuality quality) {
  std::string label = "0:v:0";
  std::string graph;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const auto& r = regions[i];
    const auto x = five(r.box.x), y = five(r.box.y), w = five(r.box.w), h = five(r.box.h);
    const auto from = seconds3(r.from), to = seconds3(r.to);
    if (r.solid) {
      graph += fmt::format(
          "[{}]drawbox=x='iw*{}':y='ih*{}':w='max(2,iw*{})':h='max(2,ih*{})':color=black:t=fill:enable='between(t,{},{})'[v{}];",
          label, x, y, w, h, from, to, i);
    } else {
      graph += fmt::format(
          "[{0}]split[m{1}][c{1}];[c{1}]crop=w='max(2,iw*{2})':h='max(2,ih*{3})':x='min(iw*{4},iw-max(2,iw*{2}))':"
          "y='min(ih*{5},ih-max(2,ih*{3}))',boxblur=luma_radius='min(30,min(w,h)/4)':luma_power=3:"
          "chroma_radius='min(15,min(cw,ch)/4)':chroma_power=3[b{1}];[m{1}][b{1}]overlay=x='min(main_w*{4},main_w-overlay_w)':"
          "y='min(main_h*{5},main_h-overlay_h)':enable='between(t,{6},{7})'[v{1}];",
          label, i, w, h, x, y, from, to);
    }
    label = fmt::format("v{}", i);
  }
  graph += fmt::format("[{}]null[blurred]", label);
  return fmt::format("{};[blurred]{}[out]", graph, proxy_scale_filter(quality));
}

std::vector<std::string> proxy_ffmpeg_args(const stdfs::path& source, const stdfs::path& working, ProxyQuality quality,
                                           const std::vector<BlurRegion>& regions) {
  std::vector<std::string> args = {"-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-i", source.string()};
  if (regions.empty())
    args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-vf", proxy_scale_filter(quality)});
  else
    args.insert(args.end(), {"-filter_complex", proxy_blur_graph(regions, quality), "-map", "[out]", "-map", "0:a:0?"});
  args.insert(args.end(), {"-pix_fmt", "yuv420p"});
  args.insert(args.end(), kProxyVideoEncoder.begin(), kProxyVideoEncoder.end());
  args.insert(args.end(), {"-b:v", quality == ProxyQuality::P1080 ? "8M" : "5M"});
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart", "-f", "mp4"});
  args.insert(args.end(), {"-progress", "pipe:1", "-nostats", working.string()});
  return args;
}

stdfs::path proxy_sibling(const stdfs::path& proxy, const char* ext) {
  auto path = proxy;
  path.replace_extension(ext);
  return path;
}

bool proxy_reusable(const stdfs::path& proxy, const std::vector<BlurRegion>& regions) {
  std::error_code ec;
  if (!stdfs::is_regular_file(proxy, ec) || stdfs::file_size(proxy, ec) == 0 || ec) return false;
  const auto side = proxy_sibling(proxy, "mp4.blurs");
  if (regions.empty()) return !stdfs::exists(stdfs::symlink_status(side, ec));
  auto recorded = fs::read_file(side);
  return recorded && *recorded == blur_description(regions);
}

Status make_proxy(const stdfs::path& ffmpeg, const stdfs::path& source, const stdfs::path& proxy,
                  double duration_seconds, ProxyQuality quality, const std::vector<BlurRegion>& regions,
                  const ProxyProgress& progress) {
  std::error_code ec;
  if (stdfs::is_regular_file(proxy, ec) && stdfs::file_size(proxy, ec) > 0 && !ec) {
    if (proxy_reusable(proxy, regions)) {
      if (progress) progress(proxy_progress_event(1));
      return {};
    }
    if (!stdfs::remove(proxy, ec) && ec) return file_error(ec);
  }
  stdfs::create_directories(proxy.parent_path(), ec);
  if (ec) return file_error(ec);
  const auto working = proxy_sibling(proxy, "mp4.part");
  auto child = start_ffmpeg(ffmpeg, proxy_ffmpeg_args(source, working, quality, regions), process::Stdio::pipe);
  if (!child) return fail(child.error());
  auto drain = StderrDrain::start(std::move(child->stderr_pipe()));
  if (!drain) {
    child->kill();
    (void)child->wait();
    stdfs::remove(working, ec);
    return fail(drain.error());
  }
  ProgressReader reader(duration_seconds, progress);
  follow_progress(child->stdout_pipe(), reader);
  auto status = child->wait();
  if (!status) {
    (*drain)->leave();
    return failf("ffmpeg stopped: {}", status.error());
  }
  const auto messages = (*drain)->join();
  if (!status->success()) {
    stdfs::remove(working, ec);
    return failf("ffmpeg could not make the proxy: {}", messages);
  }
  // The side file is settled before the proxy appears, so a blurred proxy is never taken for
  // a plain one.
  const auto side = proxy_sibling(proxy, "mp4.blurs");
  if (!regions.empty()) {
    if (auto written = fs::write_file_atomic(side, blur_description(regions), 0644); !written) {
      stdfs::remove(working, ec);
      return failf("file error: {}", written.error());
    }
  } else {
    stdfs::remove(side, ec);
  }
  stdfs::rename(working, proxy, ec);
  if (ec) return file_error(ec);
  reader.finish();
  return {};
}

Status proxy_task(const stdfs::path& ffmpeg, const stdfs::path& ffprobe, const stdfs::path& source,
                  const stdfs::path& proxy, const std::vector<BlurRegion>& regions, ProxyQuality quality,
                  const ProxyProgress& progress) {
  auto report = ffprobe_json(ffprobe, source);
  if (!report) return fail(report.error());
  // make_proxy's last event already has fraction 1: the page gets it once.
  return make_proxy(ffmpeg, source, proxy, parse_probe(*report).duration_seconds, quality, regions, progress);
}

}  // namespace pellakin::desktop::video
