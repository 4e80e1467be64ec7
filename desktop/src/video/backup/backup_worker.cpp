#include "desktop/src/video/backup/backup_worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/rt/runtime.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/files/disk_files.hpp"

namespace pellakin::desktop::video {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;

constexpr uint64_t kBackupMaxAgeMs = 604800000;
// How soon an idle worker tries again to write a list the disk could not take.
constexpr uint64_t kUnsavedRetryMs = 5000;
constexpr uint64_t kChunkUnit = 262144;
constexpr uint64_t kChunkMax = 67108864;
constexpr uint64_t kChunkDefault = 8388608;

uint64_t backup_now(const BackupState& state) {
  if (state.now_ms) return state.now_ms();
  auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void backup_sleep(const BackupState& state, milliseconds wait) {
  if (state.sleep) state.sleep(wait);
  else std::this_thread::sleep_for(wait);
}

void backup_info(const BackupState& state, const std::string& text) { state.note(BackupLogLevel::info, text); }
void save_queue_locked(BackupState& state) { state.save_locked(); }

std::string_view trim_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool printable_header(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// A 308's Range header: "bytes=0-N" gives progress N + 1 when that is within the piece.
UploadOutcome range_outcome(std::string_view header, uint64_t total) {
  header = trim_blanks(header);
  if (header.empty()) return {UploadOutcome::Kind::progress, {}, 0};
  if (text::ascii_lower(header.substr(0, std::min<size_t>(6, header.size()))) != "bytes=") return {UploadOutcome::Kind::retry};
  auto rest = header.substr(6);
  if (!rest.starts_with("0-")) return {UploadOutcome::Kind::retry};
  rest.remove_prefix(2);
  if (rest.starts_with("+")) rest.remove_prefix(1);
  uint64_t last = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), last);
  if (rest.empty() || ec != std::errc{} || end != rest.data() + rest.size()) return {UploadOutcome::Kind::retry};
  if (last >= total) return {UploadOutcome::Kind::retry};
  return {UploadOutcome::Kind::progress, {}, last + 1};
}

bool is_drive_file_id(const Json& id) {
  if (!id.is_string()) return false;
  const auto& text = id.get_ref<const std::string&>();
  if (text.size() < 10 || text.size() > 200) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Json service_reply_json(const std::string& body) {
  auto parsed = json::parse(body);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// The pass's chosen step, copied out of the list so no request runs under the mutex.
struct BackupWork {
  enum class Kind { none, check, upload, finish } kind = Kind::none;
  std::string id;
  uint32_t index = 0;
};

void run_check(BackupState& state, const std::string& id, const std::string& project) {
  Json request = Json::object();
  request["action"] = "check";
  request["projectId"] = project;
  auto reply = backup_service_call(state, request, std::nullopt);
  const uint64_t now = backup_now(state);
  std::lock_guard lock(state.mutex);
  Rec* rec = find_rec(state.recs, id);
  if (!rec) return;
  if (reply && reply->is_object() && reply->value("on", Json(nullptr)) == Json(true)) {
    rec->phase = BackupPhase::accepted;
    rec->failures = 0;
    rec->next_attempt_ms = 0;
  } else if (reply || reply.error() == BackupErrorKind::refused) {
    rec->closed = rec->dropped = true;
    rec->phase = BackupPhase::stopped;
    rec->next_attempt_ms = now;
  } else {
    note_backup_failure(state.recs, id, reply.error(), now);
  }
  save_queue_locked(state);
}

void fail_step(BackupState& state, const std::string& id, BackupErrorKind kind) {
  const uint64_t now = backup_now(state);
  std::lock_guard lock(state.mutex);
  note_backup_failure(state.recs, id, kind, now);
  save_queue_locked(state);
}

std::optional<std::string> read_piece_bytes(const stdfs::path& file, uint64_t offset, uint64_t count) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  if (!in || static_cast<uint64_t>(in.gcount()) != count) return std::nullopt;
  return bytes;
}

void run_upload(BackupState& state, const std::string& id, uint32_t index) {
  Json request = Json::object();
  stdfs::path piece;
  uint64_t size = 0;
  bool known_digest = false;
  {
    std::lock_guard lock(state.mutex);
    Rec* rec = find_rec(state.recs, id);
    auto part = rec ? std::find_if(rec->parts.begin(), rec->parts.end(), [&](const Part& p) { return p.index == index; })
                    : std::vector<Part>::iterator{};
    if (!rec || part == rec->parts.end()) {
      note_backup_failure(state.recs, id, BackupErrorKind::retry_later, backup_now(state));
      save_queue_locked(state);
      return;
    }
    piece = state.folder / rec->id / part->file;
    size = part->size;
    known_digest = part->sha256.has_value();
    std::error_code ec;
    if (!stdfs::exists(piece, ec)) {
      state.note(BackupLogLevel::warn, fmt::format("recording backup: part {} is gone; backup let go", index));
      rec->closed = rec->dropped = true;
      save_queue_locked(state);
      return;
    }
    request["action"] = "part";
    request["projectId"] = rec->project;
    request["recordingId"] = rec->id;
    request["startedAt"] = rec->started_at;
    request["index"] = index;
    request["size"] = size;
  }
  // Without its client no byte can go; the step fails with the reason, and no upload address
  // is asked for in vain.
  if (!state.client) {
    state.note(BackupLogLevel::warn, "recording backup: cannot upload: " + state.client.error());
    return fail_step(state, id, BackupErrorKind::retry_later);
  }
  // The digest of what goes up, kept with the piece, tells a restore's damaged piece from a good one.
  if (!known_digest) {
    auto digest = files::sha256_file_hex(piece);
    if (!digest) {
      state.note(BackupLogLevel::warn, "recording backup: part " + std::to_string(index) + " not read: " + digest.error());
      return fail_step(state, id, BackupErrorKind::retry_later);
    }
    std::lock_guard lock(state.mutex);
    if (Rec* rec = find_rec(state.recs, id))
      for (auto& part : rec->parts)
        if (part.index == index) part.sha256 = *digest;
  }
  auto reply = backup_service_call(state, request, std::nullopt);
  if (!reply) return fail_step(state, id, reply.error());
  if (!reply->is_object() || !usable_upload_url(reply->value("uploadUrl", Json(nullptr)), state.upload_prefix))
    return fail_step(state, id, BackupErrorKind::retry_later);
  const std::string url = (*reply)["uploadUrl"].get<std::string>();
  const uint64_t chunk = upload_chunk_bytes(*reply);

  auto set_sent = [&](uint64_t held) {
    std::lock_guard lock(state.mutex);
    if (Rec* rec = find_rec(state.recs, id))
      for (auto& part : rec->parts)
        if (part.index == index) part.sent_bytes = std::min(size, held);
  };
  uint64_t offset = 0;
  uint32_t retries = 0;
  for (;;) {
    UploadOutcome outcome;
    if (offset < size) {
      const uint64_t end = std::min(offset + chunk, size);
      auto bytes = read_piece_bytes(piece, offset, end - offset);
      if (!bytes) return fail_step(state, id, BackupErrorKind::retry_later);
      outcome = upload_chunk(state, url, size, UploadBytes{offset, end, std::move(*bytes)});
    } else {
      outcome = upload_chunk(state, url, size, std::nullopt);
    }
    for (;;) {
      using K = UploadOutcome::Kind;
      if (outcome.kind == K::done) {
        std::optional<std::string> file;
        {
          std::lock_guard lock(state.mutex);
          file = mark_part_uploaded(state.recs, id, index, outcome.file_id);
        }
        if (file) {
          std::error_code ec;
          stdfs::remove(state.folder / id / *file, ec);
        }
        std::lock_guard lock(state.mutex);
        save_queue_locked(state);
        return;
      }
      if (outcome.kind == K::gone || outcome.kind == K::failed) return fail_step(state, id, BackupErrorKind::retry_later);
      if (outcome.kind == K::progress) {
        const bool forward = outcome.held > offset;
        offset = outcome.held;
        set_sent(offset);
        if (forward) {
          retries = 0;
          break;
        }
      }
      // A transient failure, or an answer that did not move the upload on: wait, then ask
      // Google how much it holds; the fifth in a row ends the step.
      if (++retries > 4) return fail_step(state, id, BackupErrorKind::retry_later);
      backup_sleep(state, milliseconds(2000u << (retries - 1)));
      outcome = upload_chunk(state, url, size, std::nullopt);
    }
  }
}

void run_finish(BackupState& state, const std::string& id) {
  Json request = Json::object();
  {
    std::lock_guard lock(state.mutex);
    Rec* rec = find_rec(state.recs, id);
    if (!rec) return;
    Json parts = Json::array();
    for (const auto& part : rec->parts) {
      Json p = Json::object();
      p["index"] = part.index;
      p["fileId"] = part.file_id ? Json(*part.file_id) : Json(nullptr);
      p["size"] = part.size;
      // Kept by the service with the copy, so that a restore anywhere can check every piece.
      p["sha256"] = part.sha256 ? Json(*part.sha256) : Json(nullptr);
      parts.push_back(std::move(p));
    }
    request["action"] = "finish";
    request["projectId"] = rec->project;
    request["recordingId"] = rec->id;
    request["startedAt"] = rec->started_at;
    request["parts"] = std::move(parts);
    request["sha256"] = rec->sha256 ? Json(*rec->sha256) : Json(nullptr);
    request["durationMs"] = rec->duration_ms ? Json(*rec->duration_ms) : Json(nullptr);
  }
  auto reply = backup_service_call(state, request, milliseconds(120000));
  if (!reply) return fail_step(state, id, reply.error());
  backup_info(state, "recording backup: done");
  std::lock_guard lock(state.mutex);
  if (Rec* rec = find_rec(state.recs, id)) rec->finished = true;
  save_queue_locked(state);
}

rt::Task<void> backup_worker(std::shared_ptr<BackupState> state) {
  for (;;) {
    auto passing = rt::run_blocking([state] { return backup_pass(*state); });
    auto pass = co_await std::move(passing);
    if (pass && pass->worked) continue;
    // A pass that failed outright waits like an idle one rather than spinning.
    if (!pass) state->note(BackupLogLevel::warn, "recording backup: pass failed: " + pass.error());
    const milliseconds wait = pass ? pass->wait : milliseconds(60000);
    auto waiting = rt::run_blocking([state, wait] { state->wake.wait_for(wait); });
    co_await std::move(waiting);
  }
}

std::mutex& test_prefix_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& test_prefix_slot() {
  static std::string prefix;
  return prefix;
}

}  // namespace

// test seam
bool set_test_drive_prefix(std::string prefix) {
  constexpr std::string_view head = "http://127.0.0.1:";
  if (!prefix.starts_with(head)) return false;
  const auto slash = prefix.find('/', head.size());
  const auto port = std::string_view(prefix).substr(head.size(), slash == std::string::npos ? 0 : slash - head.size());
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  std::lock_guard lock(test_prefix_mutex());
  test_prefix_slot() = std::move(prefix);
  return true;
}

std::string drive_upload_prefix() {
  std::lock_guard lock(test_prefix_mutex());
  return test_prefix_slot().empty() ? std::string(kDriveUploadPrefix) : test_prefix_slot();
}

BackupErrorKind backup_error_kind(long status, std::string_view reason) {
  using enum BackupErrorKind;
  if (status == 400 || status == 401 || status == 403 || status == 404) return refused;
  if (status == 409 && reason == "not_connected") return refused;
  if (status == 503 && reason == "not_configured") return refused;
  if (status == 409 && (reason == "backup_finished" || reason == "drive_mismatch")) return ended;
  return retry_later;
}

std::expected<Json, BackupErrorKind> backup_service_call(const BackupState& state, const Json& request,
                                                         std::optional<milliseconds> timeout) {
  // Without a session the step is tried again later: a lapsed sign-in must not end every backup.
  auto sent = post_to_service(state, "/api/video/recording-backup", request, timeout);
  if (!sent) return std::unexpected(BackupErrorKind::retry_later);
  auto& answer = *sent;
  if (!answer) {
    backup_info(state, fmt::format("recording backup: server not reached ({})", answer.error()));
    return std::unexpected(BackupErrorKind::retry_later);
  }
  if (answer->status >= 200 && answer->status <= 299) return service_reply_json(answer->body);
  const std::string reason = service_refusal_reason(answer->body);
  backup_info(state, fmt::format("recording backup: server said {} {}", answer->status, reason.empty() ? "-" : reason));
  return std::unexpected(backup_error_kind(answer->status, reason));
}

Result<std::shared_ptr<http::HttpClient>> backup_upload_client() {
  http::HttpClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(20);
  settings.total_timeout = std::chrono::seconds(300);
  settings.follow_redirects = false;
  settings.user_agent = "corvessa-desktop";
  return http::HttpClient::build(settings);
}

UploadOutcome upload_chunk(const BackupState& state, const std::string& url, uint64_t total,
                           const std::optional<UploadBytes>& chunk) {
  http::HttpRequest put;
  put.method = "PUT";
  put.url = url;
  if (chunk) {
    put.headers.emplace_back("Content-Range",
                             fmt::format("bytes {}-{}/{}", chunk->start, chunk->end == 0 ? 0 : chunk->end - 1, total));
    put.body = chunk->bytes;
    put.headers.emplace_back("Expect", "");  // no 100-continue round trip before each chunk
  } else {
    put.headers.emplace_back("Content-Range", fmt::format("bytes */{}", total));
    put.headers.emplace_back("Content-Length", "0");
  }
  if (!state.client) return {UploadOutcome::Kind::failed};
  auto answer = (*state.client)->send(put);
  if (!answer) {
    backup_info(state, fmt::format("recording backup: Google not reached ({})", answer.error()));
    return {UploadOutcome::Kind::retry};
  }
  switch (answer->status) {
    case 200:
    case 201: {
      Json body = service_reply_json(answer->body);
      if (body.is_object() && is_drive_file_id(body.value("id", Json(nullptr))))
        return {UploadOutcome::Kind::done, body["id"].get<std::string>()};
      return {UploadOutcome::Kind::failed};
    }
    case 308: {
      std::string range = answer->header("range");
      return range_outcome(printable_header(range) ? range : std::string(), total);
    }
    case 404:
    case 410: return {UploadOutcome::Kind::gone};
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return {UploadOutcome::Kind::retry};
    default: return {UploadOutcome::Kind::failed};
  }
}

uint64_t upload_chunk_bytes(const Json& reply) {
  auto it = reply.is_object() ? reply.find("chunkBytes") : reply.end();
  if (!reply.is_object() || it == reply.end()) return kChunkDefault;
  uint64_t asked = 0;
  if (it->is_number_unsigned()) asked = it->get<uint64_t>();
  else if (it->is_number_integer() && it->get<int64_t>() >= 0) asked = static_cast<uint64_t>(it->get<int64_t>());
  else return kChunkDefault;
  if (asked <= kChunkUnit) return kChunkUnit;
  return std::min(asked / kChunkUnit * kChunkUnit, kChunkMax);
}

bool usable_upload_url(const Json& url, std::string_view prefix) {
  if (!url.is_string()) return false;
  const auto& text = url.get_ref<const std::string&>();
  return text.size() >= prefix.size() && text.starts_with(prefix);
}

BackupPassResult backup_pass(BackupState& state) {
  const uint64_t now = backup_now(state);
  BackupWork work;
  std::string project;
  std::optional<uint64_t> earliest;
  bool unsaved = false;
  {
    std::lock_guard lock(state.mutex);
    // A list the disk could not take is written again once there is room, so that no record
    // lives only in memory.
    if (state.unsaved) state.save_locked();
    unsaved = state.unsaved;
    std::vector<std::string> removed;
    std::erase_if(state.recs, [&](const Rec& rec) {
      const uint64_t age = now > rec.started_at ? now - rec.started_at : 0;
      const bool gone = rec.finished || rec.dropped || (rec.closed && age > kBackupMaxAgeMs);
      if (gone) removed.push_back(rec.id);
      return gone;
    });
    if (!removed.empty()) {
      save_queue_locked(state);
      for (const auto& id : removed) {
        std::error_code ec;
        stdfs::remove_all(state.folder / id, ec);
      }
    }
    bool gave_up = false;
    for (auto& rec : state.recs) {
      if (rec.next_attempt_ms > now) {
        earliest = std::min(earliest.value_or(rec.next_attempt_ms), rec.next_attempt_ms);
        continue;
      }
      if (work.kind != BackupWork::Kind::none) continue;
      if (rec.closed && !complete_record(rec)) {
        // A copy without its hash could never be found by a restore: nothing is finished with
        // nulls, and nothing more is sent for it.
        state.note(BackupLogLevel::warn, kNoHashNotice);
        rec.dropped = gave_up = true;
        continue;
      }
      if (rec.phase == BackupPhase::unchecked) {
        work = {BackupWork::Kind::check, rec.id};
        project = rec.project;
      } else if (rec.phase == BackupPhase::accepted) {
        auto open = std::find_if(rec.parts.begin(), rec.parts.end(), [](const Part& p) { return !p.file_id; });
        if (open != rec.parts.end()) {
          work = {BackupWork::Kind::upload, rec.id, open->index};
        } else if (rec.closed && !rec.parts.empty()) {
          // Only a finish the disk can record: one it could not would be sent again as new
          // at the next start, for a record the service has finished already.
          if (unsaved) earliest = std::min(earliest.value_or(now + kUnsavedRetryMs), now + kUnsavedRetryMs);
          else work = {BackupWork::Kind::finish, rec.id};
        }
      }
    }
    if (gave_up) {
      save_queue_locked(state);
      unsaved = state.unsaved;
      if (work.kind == BackupWork::Kind::none) return {true};  // the next pass takes it off the list
    }
  }
  switch (work.kind) {
    case BackupWork::Kind::check: run_check(state, work.id, project); return {true};
    case BackupWork::Kind::upload: run_upload(state, work.id, work.index); return {true};
    case BackupWork::Kind::finish: run_finish(state, work.id); return {true};
    case BackupWork::Kind::none: break;
  }
  const uint64_t longest = unsaved ? kUnsavedRetryMs : 60000;
  if (!earliest) return {false, milliseconds(longest)};
  return {false, milliseconds(std::clamp<uint64_t>(*earliest - now, 200, longest))};
}

void spawn_backup_worker(std::shared_ptr<BackupState> state) { rt::spawn(backup_worker(std::move(state))); }

}  // namespace pellakin::desktop::video
