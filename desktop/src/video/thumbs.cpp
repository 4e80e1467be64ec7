#include "desktop/src/video/thumbs.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/video/ffmpeg_run.hpp"
#include "desktop/src/video/probe.hpp"

namespace pellakin::desktop::video {
namespace {

namespace stdfs = std::filesystem;

void take_sample(PeakMeter& meter, uint8_t low, uint8_t high) {
  const auto sample = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
  const auto magnitude = static_cast<uint16_t>(std::abs(static_cast<int32_t>(sample)));
  meter.bucket.peak = std::max(meter.bucket.peak, magnitude);
  if (++meter.bucket.samples == kSamplesPerPeak) waveform_bucket_flush(meter.bucket, meter.levels);
}

// A strip is made once; an empty file is no strip.
bool strip_present(const stdfs::path& strip) {
  std::error_code ec;
  return stdfs::is_regular_file(strip, ec) && stdfs::file_size(strip, ec) > 0 && !ec;
}

Status make_strip(const ToolPaths& tools, const stdfs::path& media, const stdfs::path& strip, double duration) {
  std::error_code ec;
  stdfs::create_directories(strip.parent_path(), ec);
  if (ec) return failf("file error: {}", ec.message());
  auto temp = strip;
  temp.replace_extension("part.jpg");
  process::Command command(tools.ffmpeg.string());
  command.args({"-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-i", media.string(), "-an", "-sn", "-vf",
                thumbs_filter(duration), "-frames:v", "1", "-update", "1", "-q:v", "4", temp.string()});
  auto ran = process::run(std::move(command));
  if (!ran) return fail(could_not_run_ffmpeg(tools.ffmpeg, ran.error()));
  if (ran->status.success() && stdfs::is_regular_file(temp, ec)) {
    stdfs::rename(temp, strip, ec);
    if (ec) return failf("file error: {}", ec.message());
    return {};
  }
  stdfs::remove(temp, ec);
  return failf("ffmpeg could not make thumbnails: {}", text_tail(text::lossy_utf8(ran->err), 400));
}

}  // namespace

void PeakMeter::feed(std::string_view bytes) {
  std::size_t at = 0;
  if (carry && !bytes.empty()) {
    take_sample(*this, *carry, static_cast<uint8_t>(bytes[0]));
    carry.reset();
    at = 1;
  }
  for (; at + 1 < bytes.size(); at += 2)
    take_sample(*this, static_cast<uint8_t>(bytes[at]), static_cast<uint8_t>(bytes[at + 1]));
  if (at < bytes.size()) carry = static_cast<uint8_t>(bytes[at]);
}

void PeakMeter::finish() {
  if (bucket.samples > 0) waveform_bucket_flush(bucket, levels);
  carry.reset();
}

std::string thumbs_filter(double duration_seconds) {
  const auto rate = duration_seconds > 0 && std::isfinite(duration_seconds)
                        ? fmt::format("fps=10/{:.3f}", duration_seconds)
                        : std::string("fps=1");
  return fmt::format("{},scale=-2:{},tile={}x1", rate, 90, 10);
}

Result<std::vector<float>> ffmpeg_runner(const ToolPaths& tools, const stdfs::path& media, const stdfs::path& strip) {
  auto report = ffprobe_json(tools.ffprobe, media);
  if (!report) return std::unexpected(report.error());
  const auto facts = parse_probe(*report);
  if (!strip_present(strip))
    if (auto made = make_strip(tools, media, strip, facts.duration_seconds); !made) return std::unexpected(made.error());
  if (!facts.has_audio) return std::vector<float>{};

  auto child = start_ffmpeg(tools.ffmpeg,
                            {"-nostdin", "-hide_banner", "-loglevel", "error", "-i", media.string(), "-vn", "-map",
                             "0:a:0", "-ac", "1", "-ar", "8000", "-f", "s16le", "-"},
                            process::Stdio::pipe);
  if (!child) return std::unexpected(child.error());
  auto drain = StderrDrain::start(std::move(child->stderr_pipe()));
  if (!drain) return std::unexpected(drain.error());
  PeakMeter meter;
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t got = ::read(child->stdout_pipe().get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // The child is ended with its group when it goes out of scope here.
      (*drain)->leave();
      return failf("ffmpeg output error: {}", fs::errno_text(errno));
    }
    if (got == 0) break;
    meter.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
  }
  child->stdout_pipe().reset();
  auto status = child->wait();
  if (!status) {
    (*drain)->leave();
    return failf("ffmpeg stopped: {}", status.error());
  }
  const auto messages = (*drain)->join();
  if (!status->success()) return failf("ffmpeg could not read the sound: {}", messages);
  meter.finish();
  return std::move(meter.levels);
}

}  // namespace pellakin::desktop::video
