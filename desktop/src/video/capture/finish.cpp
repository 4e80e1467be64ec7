#include "desktop/src/video/capture/finish.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/video/backup/backup_queue.hpp"
#include "desktop/src/video/capture/disk_room.hpp"
#include "desktop/src/video/capture/session_ticker.hpp"
#include "desktop/src/video/generated_media.hpp"
#include "desktop/src/video/probe.hpp"
#include "desktop/src/video/segment_join.hpp"

namespace pellakin::desktop::video::capture {
namespace {

namespace sfs = std::filesystem;

uint64_t floored_minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

std::vector<sfs::path> usable_parts(const std::vector<sfs::path>& parts) {
  std::vector<sfs::path> out;
  for (const auto& p : parts) {
    std::error_code ec;
    if (sfs::is_regular_file(sfs::symlink_status(p, ec)) && sfs::file_size(p, ec) > 0 && !ec) out.push_back(p);
  }
  return out;
}

Status run_ffmpeg_step(const sfs::path& ffmpeg, std::vector<std::string> args, std::string_view label) {
  process::Command command(ffmpeg.string());
  command.args(args);
  recording_child_environment(command);
  command.std_in(process::Stdio::null);
  auto ran = process::run(std::move(command));
  if (!ran) return failf("{} failed: {}", label, ran.error());
  if (!ran->status.success()) return failf("{} failed: {}", label, text_tail(text::trim(ran->err), 400));
  return {};
}

Status write_list(const sfs::path& file, const std::vector<sfs::path>& parts,
                  const std::vector<std::optional<double>>& picture_ends = {}) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << write_concat_list(parts, picture_ends);
  out.close();
  if (!out) return fail(std::error_code(errno ? errno : EIO, std::generic_category()).message());
  return {};
}

// Moves a joined file into the project as a new media item and answers its media record.
Result<Json> add_recording_to_project(VideoStore& store, const sfs::path& ffprobe, const std::string& project_id,
                                      const sfs::path& file, std::string name) {
  auto project = project_dir(store, project_id);
  if (!project) return fail("invalid video id");
  std::error_code ec;
  const auto rel = sfs::relative(file, *project, ec);
  const bool inside = !ec && !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
  if (!inside || !sfs::is_regular_file(sfs::symlink_status(file, ec)))
    return fail("file error: not a recording of this project");
  auto slot = new_media_path(store, project_id, "mp4");
  if (!slot) return fail(video_path_error_text(slot.error()));
  sfs::rename(file, slot->second, ec);
  if (ec) return failf("file error: {}", ec.message());
  return add_generated_media(store, ffprobe, project_id, slot->first, "mp4", std::move(name), MediaKind::recording);
}

void close_backup_record(CaptureSession& s, std::optional<std::string> sha256, uint64_t duration_ms) {
  if (!s.backup_id || !s.backup) return;
  auto& backup = *s.backup;
  {
    std::lock_guard lock(backup.mutex);
    if (Rec* rec = find_rec(backup.recs, *s.backup_id)) {
      rec->closed = true;
      rec->sha256 = std::move(sha256);
      rec->duration_ms = duration_ms;
      if (rec->parts.empty()) rec->dropped = true;
    }
    backup.save_locked();
  }
  backup.wake.notify();
}

Result<Json> join_camera(CaptureSession& s, VideoStore& store) {
  const auto parts = usable_parts(s.camera_parts);
  if (parts.empty()) return fail("no camera parts");
  const auto list = s.recording_folder / "cam-list.txt";
  if (auto written = write_list(list, parts); !written) return std::unexpected(written.error());
  const auto joined = s.recording_folder / "camera.mp4";
  if (auto ran = run_ffmpeg_step(s.tools.ffmpeg,
                                 {"-hide_banner", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                                  list.string(), "-map", "0:v:0", "-c:v", "copy", "-an", "-movflags", "+faststart",
                                  joined.string()},
                                 "Joining the camera");
      !ran) {
    std::error_code ec;
    sfs::remove(joined, ec);
    return std::unexpected(ran.error());
  }
  return add_recording_to_project(store, s.tools.ffprobe, s.project_id, joined, "Tutorial camera");
}

Result<Json> finish_owned(CaptureSession& s, VideoStore& store, bool trim_tail, uint64_t& duration,
                          bool& nothing_usable, bool& camera_kept) {
  const uint64_t end = s.pause_marker ? *s.pause_marker : s.clock_ms();
  s.tap.stop->store(true);
  if (s.tap.thread.joinable()) s.tap.thread.join();
  const bool tap_installed = s.events_ok;
  std::optional<std::string> stop_error;
  if (s.stream) {
    if (auto stopped = finish_capture_stream(*s.stream, s.stream_waits); !stopped) stop_error = stopped.error();
    s.stream.reset();
  }
  stop_camera(s.camera);
  if (!stop_error && !s.pause_marker) hand_part_to_backup(s, s.segments.size());
  duration = floored_minus(end, s.paused_ms);
  const bool ax_worked = s.ax_running && s.ax_working->load();
  s.ax.stop->store(true);
  if (s.ax.thread.joinable()) s.ax.thread.join();
  Json ax = nullptr;
  if (*s.ax_result) {
    auto& context = **s.ax_result;
    for (auto i : context.visible)
      if (i < context.regions.size()) context.regions[i].to = std::max(context.regions[i].to, duration);
    ax = ax_context_json(context);
  }
  const bool ax_missing = !ax_worked;

  if (s.log.use_count() > 1) return fail("The event log is still in use.");
  std::vector<LogEvent> events;
  std::optional<uint64_t> gap;
  uint64_t log_paused = 0;
  {
    std::lock_guard lock(s.log->mutex);
    events = std::move(s.log->events);
    gap = s.log->paused_at;
    log_paused = s.log->paused_ms;
  }
  events = kept_events(std::move(events), end, gap, log_paused, trim_tail);

  auto parts = usable_parts(s.segments);
  if (parts.empty()) {
    nothing_usable = true;
    return fail(stop_error ? *stop_error : "Nothing was recorded.");
  }
  std::vector<sfs::path> unreadable;
  auto media = join_parts_into_project(store, s.tools, s.project_id, s.recording_folder, std::move(parts),
                                       {"list.txt", "final.mp4", "Tutorial recording"}, &unreadable);
  for (const auto& part : unreadable)
    if (s.warn) s.warn(fmt::format("recording: part {} left out (ffprobe could not read it)", part.filename().string()));
  if (!media) return std::unexpected(media.error());
  const Json* sha = media->contains("sha256") ? &(*media)["sha256"] : nullptr;
  close_backup_record(s, sha && sha->is_string() ? std::optional(sha->get<std::string>()) : std::nullopt, duration);
  Json events_json = Json::array();
  for (const auto& e : events) events_json.push_back(log_event_json(e));
  Json out = Json::object();
  out["media"] = std::move(*media);
  out["events"] = std::move(events_json);
  out["durationMs"] = duration;
  out["eventsMissing"] = !tap_installed;
  out["ax"] = std::move(ax);
  out["axMissing"] = ax_missing;
  if (s.camera_on) {
    if (auto camera = join_camera(s, store)) {
      out["camera"] = std::move(*camera);
    } else {
      if (s.warn) s.warn("tutorial camera: " + camera.error());
      out["cameraMissing"] = true;
      // Its parts play: on a full disk they wait for the next start, as a recording's do.
      camera_kept = recording_disk_nearly_full(s.recording_folder);
    }
  }
  return out;
}

}  // namespace

Result<Json> join_parts_into_project(VideoStore& store, const ToolPaths& tools, const std::string& project_id,
                                     const sfs::path& folder, std::vector<sfs::path> parts, const JoinNames& names,
                                     std::vector<sfs::path>* unreadable) {
  // A part ffprobe cannot read (a child killed mid-part leaves one) would fail the whole join.
  std::optional<Json> first;
  std::string probe_error;
  std::optional<std::string> cannot_probe;
  std::vector<std::optional<double>> picture_ends;
  std::erase_if(parts, [&](const sfs::path& part) {
    if (cannot_probe) return true;
    auto probed = ffprobe_json(tools.ffprobe, part);
    if (!probed) {
      if (!probe_refused_file(probed.error())) cannot_probe = probed.error();
      else if (unreadable) unreadable->push_back(part);
      probe_error = probed.error();
      return true;
    }
    picture_ends.push_back(picture_end(*probed));
    if (!first) first = std::move(*probed);
    return false;
  });
  if (cannot_probe) return std::unexpected(*cannot_probe);
  if (!first) return std::unexpected(probe_error);
  const std::size_t audio = count_audio_streams(*first);
  const auto list = folder / names.list;
  const auto joined = folder / names.joined;
  auto media = [&]() -> Result<Json> {
    if (auto written = write_list(list, parts, picture_ends); !written) return std::unexpected(written.error());
    if (auto ran = run_ffmpeg_step(tools.ffmpeg, join_segments(list, joined, audio), "Joining the recording"); !ran)
      return std::unexpected(ran.error());
    return add_recording_to_project(store, tools.ffprobe, project_id, joined, names.media_name);
  }();
  if (!media) {
    std::error_code ec;
    sfs::remove(joined, ec);
    // The parts stay where they are; on a full or read-only disk the user reads that, not the
    // system's words.
    if (recording_disk_nearly_full(folder)) return fail(std::string(kDiskFullKeptText));
    if (recording_disk_read_only(folder)) return fail(std::string(kReadOnlyKeptText));
  }
  return media;
}

std::vector<LogEvent> kept_events(std::vector<LogEvent> events, uint64_t end_ms, std::optional<uint64_t> gap_start,
                                  uint64_t log_paused_ms, bool trim_tail) {
  const uint64_t open_gap = gap_start ? floored_minus(end_ms, *gap_start) : 0;
  const uint64_t events_end = floored_minus(floored_minus(end_ms, open_gap), log_paused_ms);
  const uint64_t limit = trim_tail ? floored_minus(events_end, kTrimTailMs) : events_end;
  std::erase_if(events, [&](const LogEvent& e) {
    if (e.t > events_end) return true;
    const bool pressed =
        e.kind == LogEvent::Kind::click || e.kind == LogEvent::Kind::key || e.kind == LogEvent::Kind::shortcut;
    return pressed && e.t >= limit;
  });
  return events;
}

Result<Json> finish_screen_recording(std::unique_ptr<CaptureSession> session, VideoStore& store, bool trim_tail) {
  auto& s = *session;
  uint64_t duration = 0;
  bool nothing_usable = false;
  bool camera_kept = false;
  auto answer = finish_owned(s, store, trim_tail, duration, nothing_usable, camera_kept);
  // Parts kept for the take-up at the next start leave the record open for it to complete (the
  // parts it holds stay uploaded); with nothing usable the record ends here.
  if (!answer && nothing_usable) close_backup_record(s, std::nullopt, duration);
  std::error_code ec;
  if (answer && camera_kept) {
    std::vector<sfs::path> others;
    for (const auto& entry : sfs::directory_iterator(s.recording_folder, ec))
      if (std::ranges::find(s.camera_parts, entry.path()) == s.camera_parts.end()) others.push_back(entry.path());
    for (const auto& other : others) sfs::remove_all(other, ec);
    if (s.warn) s.warn("tutorial camera: its parts are kept for the next start");
  } else if (answer || nothing_usable) {
    sfs::remove_all(s.recording_folder, ec);
  }
  return answer;
}

}  // namespace pellakin::desktop::video::capture
