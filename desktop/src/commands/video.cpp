// The video commands of the web window that work on a project's files.
#include "desktop/src/commands/bodies.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/src/app/app_context.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/files/disk_files.hpp"
#include "desktop/src/window/native_dialogs.hpp"
#include "desktop/src/video/backup/backup_queue.hpp"
#include "desktop/src/video/backup/drive_restore.hpp"
#include "desktop/src/video/frame.hpp"
#include "desktop/src/video/media_import.hpp"
#include "desktop/src/video/project_delete.hpp"
#include "desktop/src/video/render_assets.hpp"
#include "desktop/src/video/sound_bytes.hpp"
#include "desktop/src/video/tools.hpp"
#include "desktop/src/video/video_state.hpp"

namespace pellakin::desktop {
namespace {

// What the file manager is asked to show: a file picked out in its folder, or a folder opened.
struct RevealTarget {
  std::filesystem::path path;
  bool pick_out = true;
};

Result<RevealTarget> reveal_target(const video::VideoStore& store, const std::string& project_id,
                                   const std::optional<std::string>& media_id,
                                   const std::optional<std::string>& export_name) {
  const auto folder = *video::project_dir(store, project_id);
  std::error_code ec;
  if (export_name) {
    if (!video::valid_file_name(*export_name) || export_name->size() < 4 || !export_name->ends_with(".mp4"))
      return fail("invalid file");
    auto path = folder / "exports" / *export_name;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
      return fail("that video is no longer on this computer");
    return RevealTarget{path};
  }
  if (!media_id) {
    if (!std::filesystem::is_directory(folder, ec)) return fail("nothing saved for this project on this computer");
    return RevealTarget{folder, false};
  }
  auto path = video::media_source_path(store, project_id, *media_id);
  if (!path) return fail(video::video_path_error_text(path.error()));
  return RevealTarget{*path};
}

// The picker's filter, in the order it lists them.
const std::vector<std::string> kImportExtensions = {"mp4", "mov", "m4v", "webm", "mkv", "avi", "mp3", "m4a", "wav", "aac"};

// The medium's ids checked, then the answer made on the blocking pool from its source file, or
// from why it has none.
using MediaPath = video::VideoResult<std::filesystem::path>;
rt::Task<Result<Json>> answer_from_present_media(const CommandInputs& in,
                                                 std::function<Result<Json>(const MediaPath&)> answer) {
  const uint64_t task_id = video::next_video_task_id();
  auto store = in.state<video::VideoState>()->media_store;
  const auto project_id = in.text("projectId");
  const auto media_id = in.text("mediaId");
  if (auto ok = video::check_project_media_ids(project_id, media_id); !ok) co_return std::unexpected(ok.error());
  auto answering = video::video_blocking(task_id, [store, project_id, media_id, answer = std::move(answer)] {
    return answer(video::present_media_source_path(*store, project_id, media_id));
  });
  co_return co_await std::move(answering);
}

}  // namespace

rt::Task<Result<Json>> video_status_command(CommandInputs in) {
  const uint64_t task_id = video::next_video_task_id();
  auto app = in.state<AppState>();
  auto video = in.state<video::VideoState>();
  auto tools = video::find_ffmpeg_tools(app->data_dir);
  auto root = video->media_store->root;
  auto measuring = video::video_blocking(task_id, [root]() -> Result<uint64_t> { return files::free_disk_bytes(root); });
  auto free_bytes = co_await std::move(measuring);
  if (!free_bytes) co_return std::unexpected(free_bytes.error());
  const char* source = !tools ? "none" : tools->source == video::ToolSource::beside_app ? "bundled" : "downloaded";
  Json reply = Json::object();
  reply["deviceId"] = app->install_id;
  reply["ffmpeg"] = Json{{"ok", tools.has_value()}, {"source", source}};
  reply["freeDiskBytes"] = *free_bytes;
  reply["version"] = kVersion;
  co_return reply;
}

rt::Task<Result<Json>> video_import_command(CommandInputs in) {
  const uint64_t task_id = video::next_video_task_id();
  auto app = in.state<AppState>();
  auto video = in.state<video::VideoState>();
  const auto project_id = in.text("projectId");
  const auto mode = in.text("mode");
  if (auto ok = video::check_project_media_ids(project_id, std::nullopt); !ok) co_return std::unexpected(ok.error());
  if (mode != "copy" && mode != "reference") co_return std::unexpected(std::string("invalid import mode"));
  Shell* shell = &in.shell();
  // The picker comes up in front of the main window.
  (void)shell->main_thread_link()->post([shell] {
    if (shell->has_window("main")) shell->show_window("main");
  });
  auto picking = rt::run_blocking([shell] {
    return ask_files_dialog(*shell, "Add videos", "Video and audio", kImportExtensions);
  });
  auto chosen = co_await std::move(picking);
  if (!chosen || chosen->empty()) co_return Json::array();
  std::vector<std::filesystem::path> paths(chosen->begin(), chosen->end());
  const bool copy = mode == "copy";
  auto importing = video::video_blocking(task_id, [app, video, project_id, copy, paths]() -> Result<Json> {
    auto tools = video::ensure_ffmpeg(app->data_dir, *video);
    if (!tools) return std::unexpected(tools.error());
    return video::import_media_task(*video->media_store, project_id, copy, paths, tools->ffprobe);
  });
  co_return co_await std::move(importing);
}

// The page gets the bytes as binary data, not as JSON.
rt::Task<Result<Json>> video_media_bytes_command(CommandInputs in) {
  co_return co_await answer_from_present_media(in, [](const MediaPath& path) -> Result<Json> {
    if (!path) return std::unexpected(video::video_path_error_text(path.error()));
    auto bytes = video::read_sound_bytes(*path);
    if (!bytes) return std::unexpected(bytes.error());
    // Copied as bytes in one go, not one char at a time: a sound file may be 50 MB.
    const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
    return Json::binary(Json::binary_t::container_type(data, data + bytes->size()));
  });
}

rt::Task<Result<Json>> video_media_present_command(CommandInputs in) {
  co_return co_await answer_from_present_media(in, [](const MediaPath& path) -> Result<Json> {
    std::error_code ec;
    return Json(path && std::filesystem::exists(*path, ec));
  });
}

rt::Task<Result<Json>> video_delete_project_files_command(CommandInputs in) {
  const uint64_t task_id = video::next_video_task_id();
  auto video = in.state<video::VideoState>();
  const auto project_id = in.text("projectId");
  if (auto ok = video::check_project_media_ids(project_id, std::nullopt); !ok) co_return std::unexpected(ok.error());
  // Marked before the folder goes, so a failed removal still leaves the backup let go.
  if (auto backup = in.state<video::BackupState>()) video::drop_project_backups(*backup, project_id);
  auto deleting = video::video_blocking(task_id, [video, project_id]() -> Result<uint64_t> {
    auto count = video::delete_project_task(*video, project_id);
    if (!count) return std::unexpected(video::video_path_error_text(count.error()));
    return *count;
  });
  co_await video->media_job_lock.lock();
  std::optional<video::MediaJobHold> held(std::in_place, *video);
  auto count = co_await std::move(deleting);
  held.reset();
  if (!count) co_return std::unexpected(count.error());
  Json reply = Json::object();
  reply["deletedBytes"] = *count;
  co_return reply;
}

rt::Task<Result<Json>> video_restore_from_drive_command(CommandInputs in) {
  const uint64_t task_id = video::next_video_task_id();
  auto app = in.state<AppState>();
  auto video = in.state<video::VideoState>();
  auto service = in.state<video::BackupState>();
  video::RestoreJob job{in.text("projectId"), in.text("mediaId"), in.text("sha256"), {}};
  const auto progress = in.progress("onProgress");
  if (auto ok = video::check_project_media_ids(job.project_id, job.media_id); !ok) co_return std::unexpected(ok.error());
  if (!video::is_sha256_text(job.hash)) co_return std::unexpected(std::string("invalid hash"));
  if (!service) co_return std::unexpected(std::string("Sign in to the app again, then try again."));
  auto claim = video::RestoreClaim::take(video, job.project_id + "/" + job.media_id);
  if (!claim) co_return std::unexpected(std::string("This video is already coming back."));
  job.name = video::clean_recording_name(in.optional_text("name"));
  auto restoring = video::video_blocking(task_id, [app, video, service, job, progress]() mutable -> Result<Json> {
    job.recorded = video::recorded_copy(*service, job.hash);
    auto tools = video::ensure_ffmpeg(app->data_dir, *video);
    if (!tools) return std::unexpected(tools.error());
    return video::restore_recording(*tools, *service, *video, job, [&progress](const Json& m) { progress.send(m); });
  });
  auto result = co_await std::move(restoring);
  claim.reset();
  co_return result;
}

// A few file-system calls and one start of the opener, on the command's own task.
rt::Task<Result<Json>> video_reveal_command(CommandInputs in) {
  auto video = in.state<video::VideoState>();
  const auto project_id = in.text("projectId");
  const auto media_id = in.optional_text("mediaId");
  const auto export_name = in.optional_text("exportName");
  if (auto ok = video::check_project_media_ids(project_id, media_id); !ok) co_return std::unexpected(ok.error());
  auto target = reveal_target(*video->media_store, project_id, media_id, export_name);
  if (!target) co_return std::unexpected(target.error());
  // Not waited for: the reply does not depend on what the file manager does.
  if (auto asked = in.shell().show_in_file_manager(target->path, target->pick_out); !asked)
    co_return failf("could not open the file manager ({})", asked.error());
  co_return Json(nullptr);
}

}  // namespace pellakin::desktop
