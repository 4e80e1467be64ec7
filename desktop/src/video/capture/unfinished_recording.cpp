#include "desktop/src/video/capture/unfinished_recording.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>

#include "base/core/random.hpp"
#include "desktop/src/video/backup/backup_queue.hpp"
#include "desktop/src/video/capture/disk_room.hpp"
#include "desktop/src/video/capture/finish.hpp"

namespace pellakin::desktop::video::capture {
namespace {

namespace ufs = std::filesystem;

// The number of "{prefix}N.mp4", N from 1.
std::optional<uint32_t> part_number(const std::string& name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".mp4")) return std::nullopt;
  const std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - 4);
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || n == 0) return std::nullopt;
  return n;
}

// The folder's parts of one kind that hold bytes, in their order; an empty one recorded nothing.
std::vector<ufs::path> parts_of(const ufs::path& folder, std::string_view prefix) {
  std::vector<std::pair<uint32_t, ufs::path>> found;
  std::error_code ec;
  for (auto it = ufs::directory_iterator(folder, ec); !ec && it != ufs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!ufs::is_regular_file(it->symlink_status(entry_ec))) continue;
    const auto n = part_number(it->path().filename().string(), prefix);
    if (n && it->file_size(entry_ec) > 0 && !entry_ec) found.emplace_back(*n, it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<ufs::path> out;
  for (auto& [n, path] : found) out.push_back(std::move(path));
  return out;
}

// Moves a part into the project's folder of unreadable parts, under a name not yet taken there.
ufs::path set_part_aside(const ufs::path& project, const ufs::path& part) {
  const auto aside = project / kUnreadablePartsFolder;
  std::error_code ec;
  ufs::create_directories(aside, ec);
  auto target = aside / part.filename();
  for (int n = 2; ufs::exists(ufs::symlink_status(target, ec)); ++n)
    target = aside / fmt::format("{}-{}{}", part.stem().string(), n, part.extension().string());
  ufs::rename(part, target, ec);
  return ec ? part : target;
}

// One kind's parts joined into the project. Unreadable parts are only listed: they are moved
// aside once the take-up is settled, so that a take-up kept for later names them when it comes.
struct KindTaken {
  std::optional<Json> media;
  std::vector<ufs::path> unreadable;
  std::optional<std::string> not_now;  // why no part could be joined now, when one may play
};

KindTaken take_up_kind(VideoStore& store, const ToolPaths& tools, const std::string& project_id,
                       const ufs::path& folder, const std::vector<ufs::path>& parts, const JoinNames& names) {
  KindTaken out;
  auto media = join_parts_into_project(store, tools, project_id, folder, parts, names, &out.unreadable);
  if (media) {
    out.media = std::move(*media);
  } else if (out.unreadable.size() < parts.size()) {
    out.not_now = std::move(media.error());
    out.unreadable.clear();  // probed again at the next try
  }
  return out;
}

uint64_t wall_clock_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A new closed record for a recording whose own record the disk never took (it was full while
// the record was due): its joined parts linked in as the pieces, so it is backed up as any other.
void add_lost_backup_record(BackupState& backup, const std::string& project_id, const std::vector<ufs::path>& parts,
                            std::string sha256, std::optional<uint64_t> duration_ms) {
  if (parts.empty() || parts.size() > 2000) return;
  Rec rec;
  rec.id = uuid_v4();
  rec.project = project_id;
  rec.started_at = wall_clock_ms();
  rec.closed = true;
  rec.sha256 = std::move(sha256);
  rec.duration_ms = duration_ms;
  const auto folder = backup.folder / rec.id;
  std::error_code ec;
  ufs::create_directories(folder, ec);
  for (std::size_t i = 0; i < parts.size() && !ec; ++i) {
    const std::string name = fmt::format("part-{:04}.mp4", i + 1);
    ufs::create_hard_link(parts[i], folder / name, ec);
    const uint64_t size = ec ? 0 : ufs::file_size(folder / name, ec);
    if (!ec) rec.parts.push_back(Part{static_cast<uint32_t>(i + 1), name, size, std::nullopt, 0});
  }
  if (ec) {
    backup.note(BackupLogLevel::warn,
                fmt::format("recording backup: the recording taken up could not be kept for its backup ({})", ec.message()));
    std::error_code ignored;
    ufs::remove_all(folder, ignored);
    return;
  }
  {
    std::lock_guard lock(backup.mutex);
    backup.recs.push_back(std::move(rec));
    backup.save_locked();
  }
  backup.note(BackupLogLevel::info, "recording backup: a recording taken up without its record was queued again");
  backup.wake.notify();
}

// The pieces of a taken-up recording: its joined parts, each under the number of its part, as
// video capture hands them over. A piece already in the record keeps its upload; one the join
// left out goes, so the record lists the bytes that make the recording's hash.
bool take_joined_pieces(BackupState& backup, Rec& rec, const std::vector<ufs::path>& joined) {
  std::vector<Part> pieces;
  const auto folder = backup.folder / rec.id;
  std::error_code ec;
  for (const auto& part : joined) {
    const auto n = part_number(part.filename().string(), "seg-");
    if (!n || *n > kMostBackupParts) return false;
    if (auto held = std::ranges::find(rec.parts, *n, &Part::index); held != rec.parts.end()) {
      pieces.push_back(*held);
      continue;
    }
    const std::string name = fmt::format("part-{:04}.mp4", *n);
    ufs::create_directories(folder, ec);
    ufs::remove(folder / name, ec);
    ufs::create_hard_link(part, folder / name, ec);
    const uint64_t size = ec ? 0 : ufs::file_size(folder / name, ec);
    if (ec) {
      backup.note(BackupLogLevel::warn, fmt::format("recording backup: part {} of the recording taken up not kept ({})",
                                                    *n, ec.message()));
      return false;
    }
    pieces.push_back(Part{*n, name, size, std::nullopt, 0});
  }
  for (const auto& part : rec.parts)
    if (std::ranges::find(pieces, part.index, &Part::index) == pieces.end()) ufs::remove(folder / part.file, ec);
  rec.parts = std::move(pieces);
  return !rec.parts.empty();
}

// The recording's backup record, left open since its finish never came, gets the recording's
// hash, length and every joined part, and is closed; a record that never reached the disk is made
// again. The record of a recording starting now is never it.
void complete_backup_record(BackupState& backup, const std::string& project_id, const Json& media,
                            const std::vector<ufs::path>& joined_parts) {
  const Json* sha = media.contains("sha256") ? &media["sha256"] : nullptr;
  const Json* seconds = media.contains("durationSeconds") ? &media["durationSeconds"] : nullptr;
  if (!sha || !sha->is_string()) return;
  std::optional<uint64_t> duration_ms;
  if (seconds && seconds->is_number() && seconds->get<double>() >= 0)
    duration_ms = static_cast<uint64_t>(std::llround(seconds->get<double>() * 1000.0));
  std::optional<std::string> current;
  {
    std::lock_guard lock(backup.current_mutex);
    current = backup.current_recording;
  }
  {
    std::lock_guard lock(backup.mutex);
    Rec* latest = nullptr;
    for (auto& rec : backup.recs)
      if (rec.project == project_id && rec.id != current && !rec.finished && !rec.dropped && !rec.sha256 &&
          (!latest || rec.started_at >= latest->started_at))
        latest = &rec;
    if (latest) {
      if (!take_joined_pieces(backup, *latest, joined_parts)) latest->dropped = true;
      latest->closed = true;
      latest->sha256 = sha->get<std::string>();
      latest->duration_ms = duration_ms;
      backup.save_locked();
    }
    if (latest) {
      backup.wake.notify();
      return;
    }
  }
  add_lost_backup_record(backup, project_id, joined_parts, sha->get<std::string>(), duration_ms);
}

}  // namespace

std::vector<std::string> projects_with_unfinished_recordings(const VideoStore& store) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = ufs::directory_iterator(store.root, ec); !ec && it != ufs::directory_iterator(); it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (!is_uuid(id)) continue;
    const auto folder = it->path() / "recording";
    if (!parts_of(folder, "seg-").empty() || !parts_of(folder, "cam-").empty()) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::optional<TakenUp>> take_up_unfinished_recording(UnfinishedRecordings& unfinished, VideoStore& store,
                                                            const ToolPaths& tools, BackupState* backup,
                                                            const std::string& project_id, bool only_pending) {
  std::lock_guard lock(unfinished.mutex);
  if (only_pending && !unfinished.pending.contains(project_id)) return std::nullopt;
  auto project = project_dir(store, project_id);
  if (!project) return fail("invalid video id");
  const auto folder = *project / "recording";
  const auto screen = parts_of(folder, "seg-");
  const auto camera = parts_of(folder, "cam-");
  if (screen.empty() && camera.empty()) {
    unfinished.pending.erase(project_id);
    return std::nullopt;
  }
  TakenUp taken;
  std::vector<ufs::path> unreadable;
  auto set_aside = [&](const std::vector<ufs::path>& parts) {
    for (const auto& part : parts) taken.set_aside.push_back(set_part_aside(*project, part));
  };
  // Kept in place for a later try: by the start's pass, and on a full or read-only disk, where no
  // new recording could start either (nor a part be moved aside).
  auto keep_for_later = [&](const std::string& error) {
    return only_pending || error == kDiskFullKeptText || error == kReadOnlyKeptText;
  };
  if (!screen.empty()) {
    auto kind = take_up_kind(store, tools, project_id, folder, screen,
                             {"list.txt", "final.mp4", std::string(kCutShortRecordingName)});
    if (kind.not_now && keep_for_later(*kind.not_now)) return std::unexpected(std::move(*kind.not_now));
    if (kind.not_now) set_aside(screen);  // a new recording is about to empty the folder
    unreadable = std::move(kind.unreadable);
    if (kind.media) {
      if (backup) {
        std::vector<ufs::path> joined;
        for (const auto& part : screen)
          if (std::ranges::find(unreadable, part) == unreadable.end()) joined.push_back(part);
        complete_backup_record(*backup, project_id, *kind.media, joined);
      }
      taken.recording = std::move(kind.media);
      // In the project now: a later take-up of the camera's parts must not join them again.
      std::error_code ec;
      for (const auto& part : screen)
        if (std::ranges::find(unreadable, part) == unreadable.end()) ufs::remove(part, ec);
    }
  }
  if (!camera.empty()) {
    auto kind = take_up_kind(store, tools, project_id, folder, camera,
                             {"cam-list.txt", "camera.mp4", std::string(kCutShortCameraName)});
    if (kind.not_now && keep_for_later(*kind.not_now)) {
      // Nothing settled yet: all of it waits.
      if (!taken.recording && taken.set_aside.empty()) return std::unexpected(std::move(*kind.not_now));
      taken.kept = std::move(kind.not_now);
    } else if (kind.not_now) {
      set_aside(camera);
    }
    unreadable.insert(unreadable.end(), kind.unreadable.begin(), kind.unreadable.end());
    if (kind.media) taken.camera = std::move(kind.media);
  }
  set_aside(unreadable);
  if (taken.kept) return std::optional<TakenUp>(std::move(taken));
  std::error_code ec;
  ufs::remove_all(folder, ec);
  unfinished.pending.erase(project_id);
  return std::optional<TakenUp>(std::move(taken));
}

std::pair<std::string, std::string> taken_up_notice(const TakenUp& taken) {
  std::string aside;
  if (taken.set_aside.size() == 1)
    aside = fmt::format("A part that could not be read was kept as {}.", taken.set_aside.front().string());
  else if (!taken.set_aside.empty())
    aside = fmt::format("{} parts that could not be read were kept in {}.", taken.set_aside.size(),
                        taken.set_aside.front().parent_path().string());
  if (!taken.recording && !taken.camera)
    return {"Recording could not be recovered",
            "A tutorial recording that was cut short could not be read. " + aside};
  std::string body = fmt::format("A tutorial recording that was cut short was added to its project as \"{}\".",
                                 taken.recording ? kCutShortRecordingName : kCutShortCameraName);
  if (!aside.empty()) body += " " + aside;
  return {"Recording recovered", body};
}

}  // namespace pellakin::desktop::video::capture
