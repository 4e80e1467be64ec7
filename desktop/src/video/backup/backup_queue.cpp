#include "desktop/src/video/backup/backup_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>

#include "base/core/uuid_text.hpp"
#include "base/fs/files.hpp"
#include "base/record/record_fields.hpp"
#include "desktop/src/store/load_or_default.hpp"

namespace pellakin::desktop::video {
namespace {

namespace stdfs = std::filesystem;

// The stored forms, one list each for the reader and the writer. Optional keys are left out when
// absent, never written as null; a null one still reads as absent.
constexpr record::Field<Part> backup_part_fields[] = {
    record::Field<Part>{"index", &Part::index}.must(),
    record::Field<Part>{"file", &Part::file}.must(),
    record::Field<Part>{"size", &Part::size}.must(),
    record::Field<Part>{"fileId", &Part::file_id}.or_left_out(),
    record::Field<Part>{"sha256", &Part::sha256}.or_left_out(),
};

Json backup_parts_json(const Rec& rec) { return record::list_to_json<Part>(rec.parts, backup_part_fields); }
Result<std::vector<Part>> read_backup_parts(const Json& v) {
  return record::read_records<Part>("Part", v, backup_part_fields);
}

constexpr record::Field<Rec> backup_rec_fields[] = {
    record::Field<Rec>{"id", &Rec::id}.must(),
    record::Field<Rec>{"project", &Rec::project}.must(),
    record::Field<Rec>{"startedAt", &Rec::started_at}.must(),
    record::Field<Rec>{"parts", &backup_parts_json}.read_with(record::reads<&Rec::parts, read_backup_parts>).must(),
    {"closed", &Rec::closed},
    record::Field<Rec>{"sha256", &Rec::sha256}.or_left_out(),
    record::Field<Rec>{"durationMs", &Rec::duration_ms}.or_left_out(),
    {"finished", &Rec::finished},
    {"dropped", &Rec::dropped},
};

// The file: {"recs": [...]}.
struct QueueFile {
  std::vector<Rec> recs;
};
Json backup_recs_json(const QueueFile& q) { return record::list_to_json<Rec>(q.recs, backup_rec_fields); }
Result<std::vector<Rec>> read_backup_recs(const Json& v) {
  return record::read_records<Rec>("Rec", v, backup_rec_fields);
}
constexpr record::Field<QueueFile> backup_queue_fields[] = {
    record::Field<QueueFile>{"recs", &backup_recs_json}
        .read_with(record::reads<&QueueFile::recs, read_backup_recs>)
        .must(),
};

// "part-" and four or more digits, then ".mp4": the names video capture gives its pieces.
bool is_piece_file_name(std::string_view name) {
  constexpr std::string_view head = "part-", tail = ".mp4";
  if (name.size() < head.size() + 4 + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return false;
  auto digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<Result<http::HttpResponse>> post_to_service(const BackupState& state, std::string_view path,
                                                          const Json& body,
                                                          std::optional<std::chrono::milliseconds> timeout) {
  http::HttpRequest call;
  call.method = "POST";
  call.url = state.service_base + std::string(path);
  call.headers.emplace_back("Content-Type", "application/json");
  call.body = json::write(body);
  call.total_timeout = timeout;
  if (!state.sign || !state.service_http || !state.sign(call)) return std::nullopt;
  return state.service_http->send(call);
}

std::string service_refusal_reason(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return {};
  for (const char* key : {"error", "code"})
    if (auto it = parsed->find(key); it != parsed->end() && it->is_string()) return it->get<std::string>();
  return {};
}

std::optional<std::vector<Rec>> load_backup_queue(const stdfs::path& backup_folder, std::vector<std::string>* warnings) {
  QueueFile file;
  auto value = load_json_or_move_aside(backup_folder / "queue.json", [&](const Json& v) {
    return record::json_reader<QueueFile>("Queue", file, backup_queue_fields).read(v);
  });
  if (!value) return std::nullopt;
  std::vector<Rec> safe;
  for (auto& rec : file.recs) {
    bool names_ok = is_hyphenated_uuid(rec.id);
    for (const auto& part : rec.parts) names_ok = names_ok && is_piece_file_name(part.file);
    if (!names_ok) {
      if (warnings) warnings->push_back("recording backup: a record with an unusable name was left out");
      continue;
    }
    if (find_rec(safe, rec.id)) continue;  // ids are unique: the first one wins
    std::sort(rec.parts.begin(), rec.parts.end(), [](const Part& a, const Part& b) { return a.index < b.index; });
    rec.parts.erase(std::unique(rec.parts.begin(), rec.parts.end(),
                                [](const Part& a, const Part& b) { return a.index == b.index; }),
                    rec.parts.end());
    safe.push_back(std::move(rec));
  }
  return safe;
}

std::string backup_queue_text(const std::vector<Rec>& records) {
  return json::write(record::to_json<QueueFile>(QueueFile{records}, backup_queue_fields));
}

bool save_backup_queue(const stdfs::path& backup_folder, const std::vector<Rec>& records, const BackupLog& log) {
  auto fail = [&](const std::string& why) {
    if (log) log(BackupLogLevel::warn, fmt::format("recording backup: queue not saved ({})", why));
    return false;
  };
  if (auto made = fs::create_dirs(backup_folder, 0777); !made) return fail(made.error());
  std::string text;
  try {
    text = backup_queue_text(records);
  } catch (const std::exception&) {
    text = R"({"recs":[]})";
  }
  const auto temp = backup_folder / "queue.json.tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      // A full disk leaves an empty or cut temporary file: it must not stay behind.
      std::error_code ignored;
      stdfs::remove(temp, ignored);
      return fail("cannot write " + temp.filename().string());
    }
  }
  std::error_code ec;
  stdfs::rename(temp, backup_folder / "queue.json", ec);
  if (ec) return fail(ec.message());
  return true;
}

void BackupState::save_locked() { unsaved = !save_backup_queue(folder, recs, log); }

std::vector<Rec> keep_open_records(std::vector<Rec> records, const std::vector<std::string>& projects_to_take_up,
                                   std::vector<std::string>* notices) {
  std::vector<Rec> kept;
  for (auto& rec : records) {
    if (rec.finished || rec.dropped || rec.parts.empty()) continue;
    if (!rec.sha256 || !rec.duration_ms) {
      if (std::ranges::find(projects_to_take_up, rec.project) == projects_to_take_up.end()) {
        if (notices) notices->push_back(kNoHashNotice);
        continue;
      }
      rec.closed = false;  // the take-up of its recording completes it
    } else {
      rec.closed = true;
    }
    kept.push_back(std::move(rec));
  }
  return kept;
}

bool complete_record(const Rec& rec) { return rec.closed && rec.sha256 && rec.duration_ms; }

void clean_backup_folder(const stdfs::path& backup_folder, const std::vector<Rec>& kept) {
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(backup_folder, ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    std::error_code entry_ec;
    if (!stdfs::is_directory(it->path(), entry_ec)) continue;  // links followed: a link to a folder counts
    std::string name = it->path().filename().string();
    if (std::any_of(kept.begin(), kept.end(), [&](const Rec& r) { return r.id == name; })) continue;
    if (stdfs::is_symlink(it->symlink_status(entry_ec))) stdfs::remove(it->path(), entry_ec);
    else stdfs::remove_all(it->path(), entry_ec);
  }
}

Rec* find_rec(std::vector<Rec>& records, std::string_view id) {
  for (auto& rec : records)
    if (rec.id == id) return &rec;
  return nullptr;
}

RecordedCopy recorded_copy(BackupState& state, std::string_view sha256) {
  auto same = [&](const std::string& other) {
    return other.size() == sha256.size() && std::equal(other.begin(), other.end(), sha256.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  };
  RecordedCopy out;
  std::lock_guard lock(state.mutex);
  for (const auto& rec : state.recs) {
    if (!rec.sha256 || !same(*rec.sha256)) continue;
    if (!out.duration_ms) out.duration_ms = rec.duration_ms;
    if (!out.piece_sha256.empty()) continue;
    for (const auto& part : rec.parts)
      if (part.file_id && part.sha256) out.piece_sha256.emplace_back(part.index, *part.sha256);
  }
  return out;
}

std::optional<std::string> mark_part_uploaded(std::vector<Rec>& records, std::string_view id, uint32_t index,
                                              const std::string& file_id) {
  Rec* rec = find_rec(records, id);
  if (!rec) return std::nullopt;
  rec->next_attempt_ms = 0;
  rec->failures = 0;
  for (auto& part : rec->parts) {
    if (part.index != index) continue;
    part.file_id = file_id;
    part.sent_bytes = part.size;
    return part.file;
  }
  return std::nullopt;
}

void drop_project_backups(BackupState& state, std::string_view project_id) {
  {
    std::lock_guard lock(state.mutex);
    for (auto& rec : state.recs)
      if (rec.project == project_id) rec.closed = rec.dropped = true;
    state.save_locked();
  }
  state.wake.notify();
}

uint64_t backup_retry_delay_ms(uint32_t failures) {
  const uint32_t shift = std::min<uint32_t>(failures == 0 ? 0 : failures - 1, 20);
  return std::min<uint64_t>(uint64_t{2000} << shift, 300000);
}

void note_backup_failure(std::vector<Rec>& records, std::string_view id, BackupErrorKind kind, uint64_t now_ms) {
  Rec* rec = find_rec(records, id);
  if (!rec) return;
  for (auto& part : rec->parts)
    if (!part.file_id) part.sent_bytes = 0;
  if (kind == BackupErrorKind::retry_later) {
    if (rec->failures < std::numeric_limits<uint32_t>::max()) ++rec->failures;
    rec->next_attempt_ms = now_ms + backup_retry_delay_ms(rec->failures);
  } else {
    rec->closed = true;
    rec->dropped = true;
    if (kind == BackupErrorKind::refused) rec->phase = BackupPhase::stopped;
  }
}

}  // namespace pellakin::desktop::video
