#include "desktop/src/video/backup/drive_restore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "base/fs/file_info.hpp"
#include "base/fs/files.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whole_integer.hpp"
#include "desktop/src/video/generated_media.hpp"
#include "desktop/src/video/probe.hpp"
#include "desktop/src/video/segment_join.hpp"
#include "desktop/src/video/store.hpp"

namespace pellakin::desktop::video {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* kDriveUnreachable = "Your Drive could not be reached. Try again later.";
constexpr const char* kCopyUnreadable = "The copy in your Drive could not be read.";
constexpr const char* kCannotWrite = "Could not write on this computer.";
constexpr const char* kSignInAgain = "Sign in to the app again, then try again.";
constexpr size_t kRestoreWriteChunk = 1 << 20;

void restore_log(const BackupState& service, const std::string& text, BackupLogLevel level = BackupLogLevel::info) {
  if (service.restore_log) service.restore_log(level, text);
}

void restore_wait(const BackupState& service, milliseconds wait) {
  if (service.sleep) service.sleep(wait);
  else std::this_thread::sleep_for(wait);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string piece_name(uint32_t index) { return fmt::format("part-{:04}.mp4", index); }

// A whole number without sign or fraction.
std::optional<uint64_t> plain_unsigned(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

std::optional<uint64_t> part_from_header(std::string_view value) {
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c > 0x20 && c < 0x7f); }))
    return std::nullopt;
  if (value.starts_with("+")) value.remove_prefix(1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return n;
}

std::optional<std::string> service_message(long status, const std::string& code) {
  if (status == 401 || status == 403) return kSignInAgain;
  if (status == 404) {
    if (code == "no_backup" || code == "not_found") return "This recording is not in your Drive.";
    return "Update the app, then try again.";
  }
  if (status == 400) return "Update the app, then try again.";
  if (status == 409 && code == "not_connected") return "Google Drive is not connected.";
  if (status == 409 && code == "plan_invalid") return "The copy in your Drive is not complete.";
  if (status == 413) return "This recording is too big to bring back.";
  return std::nullopt;
}

// The piece's length when it is a regular file.
std::optional<uint64_t> regular_file_len(const stdfs::path& file) { return fs::regular_file_size(file); }

enum class PieceAttempt { done, failed };

// One fetch of a piece from `start`; an error text ends the whole restore.
std::expected<PieceAttempt, std::string> fetch_piece(const BackupState& service, const std::string& copy_id,
                                                     const files::RestorePiece& piece, const stdfs::path& file,
                                                     uint64_t start, uint64_t& present, uint64_t total,
                                                     const RestoreProgress& progress) {
  Json body = Json::object();
  body["action"] = "part";
  body["mediaId"] = copy_id;
  body["index"] = piece.index;
  body["from"] = start;
  auto answer = restore_service_call(service, body, milliseconds(900000));
  if (!answer) {
    if (answer.error()) return std::unexpected(*answer.error());
    return PieceAttempt::failed;
  }
  auto from = part_from_header(answer->header("x-part-from"));
  if (!from || *from != start) return PieceAttempt::failed;
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) return std::unexpected(std::string(kCannotWrite));
  uint64_t written = start;
  std::string_view rest = answer->body;
  while (!rest.empty()) {
    auto chunk = rest.substr(0, std::min(rest.size(), kRestoreWriteChunk));
    rest.remove_prefix(chunk.size());
    written += chunk.size();
    if (written > piece.expected_size) return PieceAttempt::failed;  // the chunk that passes the size is dropped
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out.flush();
    if (!out) return std::unexpected(std::string(kCannotWrite));
    present += chunk.size();
    if (progress) progress(restore_progress("downloading", present, total));
  }
  return written == piece.expected_size ? PieceAttempt::done : PieceAttempt::failed;
}

// Moves the joined file aside under "<media id><tail>" and drops the pieces (a later restore
// fetches them again); the name the file has now.
std::string set_copy_aside(const stdfs::path& joined, const stdfs::path& restore_dir, std::string_view tail) {
  const std::string name = joined.filename().string();
  auto kept = joined;
  kept.replace_filename(name.substr(0, name.find('.')) + std::string(tail));
  std::error_code ec;
  stdfs::rename(joined, kept, ec);
  if (ec) kept = joined;
  stdfs::remove_all(restore_dir, ec);
  return kept.filename().string();
}

// A copy that is not the recording: kept beside the project's media for the user to look at, the
// project's entry left as it was. The user's words, from what is wrong with it.
std::string damaged_copy(const stdfs::path& joined, const stdfs::path& restore_dir, const std::string& what) {
  return fmt::format("The copy in your Drive is damaged: {}. What came back is kept in the project's media folder as "
                     "{} for you to look at.",
                     what, set_copy_aside(joined, restore_dir, ".damaged.mp4"));
}

// A checked copy that is another file than the project's own, which is still in place and
// whole: that file and its hash stay, and the copy is offered beside it.
std::string copy_kept_beside(const stdfs::path& joined, const stdfs::path& restore_dir) {
  return fmt::format("The copy in your Drive is not the same file as the project's. The project's own file is kept; the "
                     "copy is in the project's media folder as {} for you to look at.",
                     set_copy_aside(joined, restore_dir, ".drive-copy.mp4"));
}

bool same_hex(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A copy with nothing to check it by: kept beside the project's media, replacing nothing.
std::string unchecked_copy(const stdfs::path& joined, const stdfs::path& restore_dir) {
  return fmt::format("The copy in your Drive is not the same file as the project's, and it was backed up before its "
                     "parts could be checked, so it cannot be shown to be the recording. It is kept in the project's "
                     "media folder as {} for you to look at; the project's recording and its hash are unchanged.",
                     set_copy_aside(joined, restore_dir, ".drive-copy.mp4"));
}

// The pieces checked against the digests of what was uploaded (the service's, kept with the copy,
// else this computer's backup record's): whether they are all the same bytes; nothing when some
// piece has no digest to check it by.
std::optional<bool> pieces_as_uploaded(const stdfs::path& restore_dir, const std::vector<files::RestorePiece>& pieces,
                                       const std::vector<std::pair<uint32_t, std::string>>& recorded) {
  std::vector<std::string> digests;
  for (const auto& piece : pieces) {
    if (piece.sha256) {
      digests.push_back(*piece.sha256);
      continue;
    }
    auto known = std::ranges::find(recorded, piece.index, &std::pair<uint32_t, std::string>::first);
    if (known == recorded.end()) return std::nullopt;
    digests.push_back(known->second);
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto digest = files::sha256_file_hex(restore_dir / piece_name(pieces[i].index));
    if (!digest || !same_hex(*digest, digests[i])) return false;
  }
  return true;
}

struct Decoded {
  std::optional<uint64_t> length_ms;  // how far the decode reached
};

// A length kept in a file's structure says nothing of the pictures inside it: every stream is
// decoded, and the length is where the decode ended.
Result<Decoded> decode_whole(const ToolPaths& tools, const stdfs::path& file) {
  process::Command ffmpeg(tools.ffmpeg.string());
  ffmpeg.args({"-hide_banner", "-nostdin", "-nostats", "-v", "error", "-i", file.string(), "-progress", "pipe:1", "-f",
               "null", "-"});
  ffmpeg.std_in(process::Stdio::null);
  auto ran = process::run(std::move(ffmpeg));
  if (!ran) return failf("could not run ffmpeg: {}", ran.error());
  Decoded out;
  constexpr std::string_view key = "out_time_us=";
  if (const auto at = ran->out.rfind(key); at != std::string::npos) {
    const auto end = ran->out.find('\n', at);
    const std::string value = ran->out.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size());
    if (auto us = text::parse_integer<uint64_t>(text::trim(value)); us && *us > 0) out.length_ms = (*us + 500) / 1000;
  }
  return out;
}

// Whether the project's own file is in place and still the file its hash names.
bool own_file_in_place(const VideoStore& store, const RestoreJob& job, const MediaEntry& own) {
  auto path = present_media_source_path(store, job.project_id, job.media_id);
  if (!path || !fs::regular_file_size(*path)) return false;
  auto digest = files::sha256_file_hex(*path);
  return digest && same_hex(*digest, own.sha256);
}

}  // namespace

std::optional<RestoreClaim> RestoreClaim::take(std::shared_ptr<VideoState> video, std::string key) {
  std::lock_guard lock(video->restores_mutex);
  if (!video->restores_in_progress.insert(key).second) return std::nullopt;
  return RestoreClaim(std::move(video), std::move(key));
}

RestoreClaim::~RestoreClaim() {
  if (!video_) return;
  std::lock_guard lock(video_->restores_mutex);
  video_->restores_in_progress.erase(key_);
}

Json restore_progress(std::string_view stage, uint64_t done, uint64_t total) {
  Json out = Json::object();
  out["stage"] = stage;
  out["fraction"] = total == 0 ? 0.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  return out;
}

std::string clean_recording_name(const std::optional<std::string>& name) {
  if (!name) return "Tutorial recording";
  std::string kept;
  size_t count = 0;
  const std::string valid = text::lossy_utf8(*name);
  for (size_t pos = 0; pos < valid.size();) {
    const char32_t c = text::next_code_point(valid, pos);
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) continue;
    if (count++ == 200) break;
    text::append_code_point(kept, c);
  }
  if (text::trim(kept).empty()) return "Tutorial recording";
  return kept;
}

bool is_sha256_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::expected<http::HttpResponse, std::optional<std::string>> restore_service_call(const BackupState& service,
                                                                                   const Json& body,
                                                                                   milliseconds timeout) {
  auto sent = post_to_service(service, "/api/video/recording-restore", body, timeout);
  if (!sent) return std::unexpected(std::string(kSignInAgain));
  auto& answer = *sent;
  if (!answer) {
    restore_log(service, fmt::format("restore: server not reached ({})", answer.error()));
    return std::unexpected(std::nullopt);
  }
  if (answer->status >= 200 && answer->status <= 299) return std::move(*answer);
  const std::string code = service_refusal_reason(answer->body);
  restore_log(service, fmt::format("restore: server said {} {}", answer->status, code.empty() ? "-" : code));
  return std::unexpected(service_message(answer->status, code));
}

std::optional<std::vector<files::RestorePiece>> read_restore_find(const Json& reply, std::string* service_media_id) {
  if (!reply.is_object()) return std::nullopt;
  auto id = reply.find("mediaId");
  auto parts = reply.find("parts");
  auto total = reply.find("totalBytes");
  if (id == reply.end() || !id->is_string() || parts == reply.end() || !parts->is_array() || total == reply.end())
    return std::nullopt;
  const auto& id_text = id->get_ref<const std::string&>();
  if (!is_uuid(id_text)) return std::nullopt;
  if (parts->empty() || parts->size() > 2000) return std::nullopt;
  std::vector<files::RestorePiece> pieces;
  uint64_t sum = 0;
  for (const auto& part : *parts) {
    if (!part.is_object() || !part.contains("index") || !part.contains("size")) return std::nullopt;
    auto index = plain_unsigned(part["index"]);
    auto size = plain_unsigned(part["size"]);
    if (!index || *index < 1 || *index > 0xffffffffu || !size || *size < 1) return std::nullopt;
    if (!pieces.empty() && *index <= pieces.back().index) return std::nullopt;
    if (*size > std::numeric_limits<uint64_t>::max() - sum) return std::nullopt;
    sum += *size;
    std::optional<std::string> digest;
    if (auto kept = part.find("sha256"); kept != part.end() && !kept->is_null()) {
      if (!kept->is_string() || !is_sha256_text(kept->get_ref<const std::string&>())) return std::nullopt;
      digest = kept->get<std::string>();
    }
    pieces.push_back({*size, static_cast<uint32_t>(*index), std::move(digest)});
  }
  auto total_bytes = plain_unsigned(*total);
  if (!total_bytes || *total_bytes != sum) return std::nullopt;
  if (service_media_id) *service_media_id = id_text;
  return pieces;
}

Status restore_join(const ToolPaths& tools, const stdfs::path& folder, const std::vector<files::RestorePiece>& pieces,
                    const stdfs::path& joined) {
  std::vector<stdfs::path> paths;
  for (const auto& piece : pieces) paths.push_back(folder / piece_name(piece.index));
  // Each part cut where its picture ends, as the recording's own join did: the same file again.
  std::optional<std::size_t> audio;
  std::vector<std::optional<double>> picture_ends;
  // Every piece is looked at, so that the next restore fetches all the unreadable ones at once.
  bool unreadable = false;
  for (const auto& path : paths) {
    auto probe = ffprobe_json(tools.ffprobe, path);
    if (!probe && probe_refused_file(probe.error())) {
      std::error_code ignored;
      stdfs::remove(path, ignored);
      unreadable = true;
      continue;
    }
    if (!probe) return fail(probe.error());
    if (!audio) audio = count_audio_streams(*probe);
    picture_ends.push_back(picture_end(*probe));
  }
  if (unreadable) return fail(kCopyUnreadable);
  const auto list = folder / "list.txt";
  if (auto written = fs::write_file_atomic(list, write_concat_list(paths, picture_ends), 0644); !written)
    return fail(written.error());
  process::Command ffmpeg(tools.ffmpeg.string());
  ffmpeg.args(join_segments(list, joined, audio.value_or(0)));
  ffmpeg.std_in(process::Stdio::null);
  auto ran = process::run(std::move(ffmpeg));
  if (!ran) return failf("could not run ffmpeg: {}", ran.error());
  if (!ran->status.success()) {
    // Which piece stopped the join is not known: all of them are fetched again.
    std::error_code ignored;
    stdfs::remove(joined, ignored);
    for (const auto& path : paths) stdfs::remove(path, ignored);
    return fail(kCopyUnreadable);
  }
  return {};
}

Result<Json> restore_recording(const ToolPaths& tools, const BackupState& service, VideoState& video,
                               const RestoreJob& job, const RestoreProgress& progress) {
  auto send = [&](std::string_view stage, uint64_t done, uint64_t total) {
    if (progress) progress(restore_progress(stage, done, total));
  };
  send("finding", 0, 0);
  Json find = Json::object();
  find["action"] = "find";
  std::string hash = job.hash;
  for (auto& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  find["hash"] = hash;
  std::optional<http::HttpResponse> found;
  for (uint32_t retries = 0;; ++retries) {
    auto answer = restore_service_call(service, find, milliseconds(60000));
    if (answer) {
      found = std::move(*answer);
      break;
    }
    if (answer.error()) return fail(*answer.error());
    if (retries == 5) return fail(kDriveUnreachable);
    restore_wait(service, milliseconds(2000u << retries));
  }
  std::string copy_id;
  auto parsed = json::parse(found->body);
  auto pieces = parsed ? read_restore_find(*parsed, &copy_id) : std::nullopt;
  if (!pieces) return fail(kCopyUnreadable);
  uint64_t total = 0;
  for (const auto& piece : *pieces) total += piece.expected_size;

  auto& store = *video.media_store;
  // What this computer knows of the recording: the project's own entry, kept for as long as the
  // project is, and the length the recording's backup record holds while it is in the queue.
  auto own = find_media_entry(store, job.project_id, job.media_id);
  std::optional<uint64_t> recorded_ms = own ? own->duration_ms : std::nullopt;
  if (!recorded_ms) recorded_ms = job.recorded.duration_ms;
  auto folder = project_dir(store, job.project_id);
  if (!folder) return fail(video_path_error_text(VideoPathError{VideoPathErrorKind::invalid_id, {}}));
  const auto restore_dir = *folder / (".restore-" + job.media_id);
  if (auto made = fs::create_dirs(restore_dir, 0777); !made) return fail(made.error());
  uint64_t present = files::restored_bytes(restore_dir, *pieces);
  const uint64_t need =
      saturating_add(saturating_add(total > present ? total - present : 0, total), uint64_t{2147483648});
  if (files::free_disk_bytes(store.root) < need) return fail("Not enough free space on this computer.");
  send("downloading", present, total);

  for (const auto& piece : *pieces) {
    const auto file = restore_dir / piece_name(piece.index);
    for (uint32_t retries = 0;;) {
      uint64_t start = 0;
      if (auto len = regular_file_len(file)) {
        if (*len == piece.expected_size) break;
        if (*len < piece.expected_size) {
          start = *len;
        } else {
          present -= std::min(present, std::min(*len, piece.expected_size));
          std::error_code ignored;
          stdfs::remove(file, ignored);
        }
      }
      auto attempt = fetch_piece(service, copy_id, piece, file, start, present, total, progress);
      if (!attempt) return fail(attempt.error());
      if (*attempt == PieceAttempt::done) break;
      if (++retries > 5) return fail(kDriveUnreachable);
      restore_wait(service, milliseconds(2000u << (retries - 1)));
    }
  }

  send("joining", 0, 0);
  auto media_folder = project_dir(store, job.project_id);
  if (!is_uuid(job.media_id) || !media_folder)
    return fail(video_path_error_text(VideoPathError{VideoPathErrorKind::invalid_id, {}}));
  if (auto made = fs::create_dirs(*media_folder / "media", 0777); !made)
    return fail(video_path_error_text(VideoPathError{VideoPathErrorKind::io, made.error()}));
  const auto joined = *media_folder / "media" / (job.media_id + ".part.mp4");
  if (auto ok = restore_join(tools, restore_dir, *pieces, joined); !ok) return fail(ok.error());

  send("checking", 0, 0);
  auto digest = files::sha256_file_hex(joined);
  if (!digest) return fail(digest.error());
  const bool same = digest->size() == 64 && same_hex(*digest, job.hash);
  if (!same) {
    // Another file than the project's replaces nothing unless every piece is shown to be the
    // bytes that were backed up; one with nothing to check it by is only offered beside.
    auto as_sent = pieces_as_uploaded(restore_dir, *pieces, job.recorded.piece_sha256);
    if (!as_sent) {
      auto probe = ffprobe_json(tools.ffprobe, joined);
      const double seconds = probe ? parse_probe(*probe).duration_seconds : 0.0;
      if (recorded_ms && (!probe || std::abs(seconds - static_cast<double>(*recorded_ms) / 1000.0) > 1.0)) {
        restore_log(service, "restore: the joined file's length is not the recording's; the Drive copy is damaged",
                    BackupLogLevel::warn);
        const std::string has = probe ? fmt::format("{:.1f} s", seconds) : std::string("no length that can be read");
        return fail(damaged_copy(joined, restore_dir,
                                 fmt::format("it has {} of the recording's {:.1f} s", has,
                                             static_cast<double>(*recorded_ms) / 1000.0)));
      }
      restore_log(service, "restore: joined file differs from the project's hash and has no digests to check it by; "
                           "kept beside",
                  BackupLogLevel::warn);
      return fail(unchecked_copy(joined, restore_dir));
    }
    if (!*as_sent) {
      restore_log(service, "restore: a piece is not the bytes that were uploaded; the Drive copy is damaged",
                  BackupLogLevel::warn);
      return fail(damaged_copy(joined, restore_dir, "a part of it is not what was backed up"));
    }
    if (own && own_file_in_place(store, job, *own)) {
      restore_log(service, "restore: joined file differs from the project's hash; kept beside", BackupLogLevel::warn);
      return fail(copy_kept_beside(joined, restore_dir));
    }
    restore_log(service, "restore: joined file differs from the project's hash, its pieces are what was uploaded; kept",
                BackupLogLevel::warn);
  }
  // The length of what was checked: where a decode of the whole file ends, never the container's
  // claim; it also mends a length an earlier copy left wrong.
  auto decoded = decode_whole(tools, joined);
  if (!decoded) return fail(decoded.error());
  if (decoded->length_ms) recorded_ms = decoded->length_ms;
  auto entry = store_media_file(store, job.project_id, job.media_id, "mp4", job.name, recorded_ms);
  if (!entry) return fail(video_path_error_text(entry.error()));
  std::error_code ignored;
  stdfs::remove_all(restore_dir, ignored);
  send("done", 1, 1);
  Json reply = Json::object();
  reply["mediaId"] = job.media_id;
  reply["sizeBytes"] = entry->size_bytes;
  reply["verified"] = same ? "same" : "different";
  return reply;
}

}  // namespace pellakin::desktop::video
