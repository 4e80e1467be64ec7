// The video editor's aids for one media: editing proxies, thumbnails with sound levels, still
// stretches, faces, on-screen text and a cleaned voice copy.
#include "desktop/src/commands/bodies.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/json/json_fields.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/video/clean_voice.hpp"
#include "desktop/src/video/faces.hpp"
#include "desktop/src/video/frame.hpp"
#include "desktop/src/video/generated_media.hpp"
#include "desktop/src/video/media_scheme.hpp"
#include "desktop/src/video/proxy.hpp"
#include "desktop/src/video/stills.hpp"
#include "desktop/src/video/text_scan.hpp"
#include "desktop/src/video/thumbs.hpp"
#include "desktop/src/video/video_state.hpp"

namespace pellakin::desktop {
namespace {

std::string arg_error(std::string_view command, std::string_view key, const std::string& inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// What a media job starts from: the media's file, the tools, and a heavy job's turn.
struct MediaJob {
  std::filesystem::path source;
  video::ToolPaths tools;
  std::unique_ptr<video::MediaJobHold> held;
};

struct JobOpening {
  bool source = true;  // the command reads the media's file
  bool heavy = false;  // one heavy job at a time: wait for the media job lock
  // The command's own checks after the ids, in its order of refusals.
  std::function<Status()> checks;
};

// The common opening of a media command: the ids, the command's checks, the source, the tools
// and, for a heavy job, the job lock. The tools come before the lock: a download never runs
// while a heavy job waits behind it.
rt::Task<Result<MediaJob>> open_media_job(uint64_t task_id, const CommandInputs& in, std::string project_id,
                                          std::string media_id, JobOpening opening) {
  auto app = in.state<AppState>();
  auto video = in.state<video::VideoState>();
  if (auto ok = video::check_project_media_ids(project_id, media_id); !ok) co_return std::unexpected(ok.error());
  if (opening.checks)
    if (auto ok = opening.checks(); !ok) co_return std::unexpected(ok.error());
  MediaJob job;
  if (opening.source) {
    auto source = video::media_source_path(*video->media_store, project_id, media_id);
    if (!source) co_return refuse(video::video_path_error_text(source.error()));
    job.source = std::move(*source);
  }
  auto tools = co_await video::ensure_ffmpeg_off_runtime(task_id, app->data_dir, video);
  if (!tools) co_return std::unexpected(tools.error());
  job.tools = std::move(*tools);
  if (opening.heavy) {
    co_await video->media_job_lock.lock();
    job.held = std::make_unique<video::MediaJobHold>(*video);
  }
  co_return job;
}

}  // namespace

rt::Task<Result<Json>> video_proxy_command(CommandInputs in) {
  const uint64_t task_id = video::next_video_task_id();
  auto video = in.state<video::VideoState>();
  const auto project_id = in.text("projectId");
  const auto media_id = in.text("mediaId");
  const auto quality_text = in.text("quality");
  const auto channel = in.progress("onProgress");
  auto asked = video::read_blur_regions(in.value("blurs"));
  if (!asked) co_return refuse(arg_error("video_proxy", "blurs", asked.error()));
  std::optional<video::ProxyQuality> quality;
  std::vector<video::BlurRegion> blurs;
  std::filesystem::path proxy;
  auto checks = [&]() -> Status {
    quality = video::parse_proxy_quality(quality_text);
    if (!quality) return refuse("invalid quality");
    auto normal = video::normalise_blurs(*asked);
    if (!normal) return std::unexpected(normal.error());
    blurs = std::move(*normal);
    auto path = video::proxy_path(*video->media_store, project_id, media_id, *quality);
    if (!path) return refuse(video::video_path_error_text(path.error()));
    proxy = std::move(*path);
    return {};
  };
  auto opening = open_media_job(task_id, in, project_id, media_id, {.heavy = true, .checks = checks});
  auto job = co_await std::move(opening);
  if (!job) co_return std::unexpected(job.error());
  const auto url = video::media_url(project_id, media_id, quality_text);
  const video::ProxyProgress progress = [channel](const Json& event) { channel.send(event); };
  if (blurs.empty() && video::proxy_reusable(proxy, blurs)) {
    progress(video::proxy_progress_event(1));
    co_return Json{{"url", url}};
  }
  auto making = video::video_blocking(
      task_id, [tools = job->tools, source = job->source, proxy, blurs, quality = *quality,
                progress]() -> Result<std::monostate> {
        if (auto made = video::proxy_task(tools.ffmpeg, tools.ffprobe, source, proxy, blurs, quality, progress); !made)
          return std::unexpected(made.error());
        return std::monostate{};
      });
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(made.error());
  co_return Json{{"url", url}};
}

rt::Task<Result<Json>> video_thumbs_command(CommandInputs in) {
  const uint64_t task_id = video::next_video_task_id();
  auto video = in.state<video::VideoState>();
  const auto project_id = in.text("projectId");
  const auto media_id = in.text("mediaId");
  std::filesystem::path strip;
  auto checks = [&]() -> Status {
    auto path = video::thumbs_path(*video->media_store, project_id, media_id);
    if (!path) return refuse(video::video_path_error_text(path.error()));
    strip = std::move(*path);
    return {};
  };
  auto opening = open_media_job(task_id, in, project_id, media_id, {.checks = checks});
  auto job = co_await std::move(opening);
  if (!job) co_return std::unexpected(job.error());
  auto running = video::video_blocking(task_id, [tools = job->tools, source = job->source, strip] {
    return video::ffmpeg_runner(tools, source, strip);
  });
  auto levels = co_await std::move(running);
  if (!levels) co_return std::unexpected(levels.error());
  Json peaks = Json::array();
  for (float level : *levels) peaks.push_back(static_cast<double>(level));
  Json reply = Json::object();
  reply["peaks"] = std::move(peaks);
  reply["peaksPerSecond"] = 50;
  reply["strip"] = video::media_url(project_id, media_id, "thumbs");
  co_return reply;
}

rt::Task<Result<Json>> video_still_command(CommandInputs in) {
  const uint64_t task_id = video::next_video_task_id();
  auto opening = open_media_job(task_id, in, in.text("projectId"), in.text("mediaId"), {});
  auto job = co_await std::move(opening);
  if (!job) co_return std::unexpected(job.error());
  auto checking = video::video_blocking(task_id, [tools = job->tools, source = job->source] {
    return video::still_task(tools, source);
  });
  auto scan = co_await std::move(checking);
  if (!scan) co_return std::unexpected(scan.error());
  Json still = Json::array();
  for (const auto& span : scan->spans) still.push_back(Json::array({span.start, span.end}));
  Json reply = Json::object();
  reply["durationMs"] = video::ms_from_seconds(scan->duration_seconds);
  reply["still"] = std::move(still);
  co_return reply;
}

rt::Task<Result<Json>> video_faces_command(CommandInputs in) {
  const uint64_t task_id = video::next_video_task_id();
  std::optional<uint32_t> every_ms;
  if (auto ok = json::fields::read_opt_u32(in.value("everyMs"), every_ms); !ok)
    co_return refuse(arg_error("video_faces", "everyMs", ok.error()));
  auto checks = [&]() -> Status {
    if (every_ms && (*every_ms < 100 || *every_ms > 2000))
      return refuse(fmt::format("everyMs must be between {} and {}", 100, 2000));
    return {};
  };
  auto opening =
      open_media_job(task_id, in, in.text("projectId"), in.text("mediaId"), {.heavy = true, .checks = checks});
  auto job = co_await std::move(opening);
  if (!job) co_return std::unexpected(job.error());
  auto finding = video::video_blocking(task_id, [tools = job->tools, source = job->source, every_ms] {
    return video::find_faces(tools.ffprobe, tools.ffmpeg, source, every_ms);
  });
  auto scan = co_await std::move(finding);
  if (!scan) co_return std::unexpected(scan.error());
  co_return video::face_scan_json(*scan);
}

rt::Task<Result<Json>> video_clean_audio_command(CommandInputs in) {
  const uint64_t task_id = video::next_video_task_id();
  auto video = in.state<video::VideoState>();
  const auto project_id = in.text("projectId");
  const auto media_id = in.text("mediaId");
  std::string name;
  auto checks = [&]() -> Status {
    auto entry = video::find_media_entry(*video->media_store, project_id, media_id);
    if (!entry) return refuse(video::video_path_error_text(entry.error()));
    name = entry->name;
    return {};
  };
  auto opening = open_media_job(task_id, in, project_id, media_id, {.heavy = true, .checks = checks});
  auto job = co_await std::move(opening);
  if (!job) co_return std::unexpected(job.error());
  auto cleaning = video::video_blocking(task_id, [tools = job->tools, source = job->source, store = video->media_store,
                                                  project_id, name] {
    return video::clean_audio_task(tools, source, store, project_id, name);
  });
  co_return co_await std::move(cleaning);
}

rt::Task<Result<Json>> video_ocr_scan_command(CommandInputs in) {
  const uint64_t task_id = video::next_video_task_id();
  auto video = in.state<video::VideoState>();
  const auto project_id = in.text("projectId");
  const auto media_id = in.text("mediaId");
  uint64_t every_ms = 0;
  if (in.value("everyMs").is_null() && !in.args().contains("everyMs"))
    co_return refuse(arg_error("video_ocr_scan", "everyMs", "command video_ocr_scan missing required key everyMs"));
  if (auto ok = json::fields::read_u64(in.value("everyMs"), every_ms); !ok)
    co_return refuse(arg_error("video_ocr_scan", "everyMs", ok.error()));
  auto spans = video::read_skip_spans(in.value("skip"));
  if (!spans) co_return refuse(arg_error("video_ocr_scan", "skip", spans.error()));
  // The scan finds its frames itself.
  auto checks = [&] { return video::check_skip_spans(*spans); };
  auto opening = open_media_job(task_id, in, project_id, media_id, {.source = false, .checks = checks});
  auto job = co_await std::move(opening);
  if (!job) co_return std::unexpected(job.error());
  auto scanning = video::video_blocking(task_id, [tools = job->tools, store = video->media_store, project_id, media_id,
                                                  every_ms, spans = std::move(*spans)] {
    return video::ocr_frames(store, project_id, media_id, every_ms, spans, tools.ffmpeg, tools.ffprobe);
  });
  co_return co_await std::move(scanning);
}



}  // namespace pellakin::desktop
