#include "desktop/src/video/backup/backup_queue.hpp"

#include <algorithm>

#include "base/fs/files.hpp"

namespace pellakin::desktop::video {
namespace {

namespace stdfs = std::filesystem;

std::optional<Rec> read_rec(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  auto parts = value.find("parts");
  if (id == value.end() || !id->is_string() || parts == value.end() || !parts->is_array()) return std::nullopt;
  Rec rec{id->get<std::string>(), *parts};
  for (auto [key, field] : {std::pair{"closed", &rec.closed}, {"finished", &rec.finished}, {"dropped", &rec.dropped}}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (!it->is_boolean()) return std::nullopt;
    *field = it->get<bool>();
  }
  return rec;
}

}  // namespace

std::optional<std::vector<Rec>> load_backup_queue(const stdfs::path& backup_folder) {
  auto text = fs::read_file(backup_folder / "queue.json");
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object() || !value->contains("recs") || !(*value)["recs"].is_array()) return std::nullopt;
  std::vector<Rec> records;
  for (const auto& item : (*value)["recs"]) {
    auto rec = read_rec(item);
    if (!rec) return std::nullopt;
    records.push_back(std::move(*rec));
  }
  return records;
}

std::vector<Rec> keep_open_records(std::vector<Rec> records) {
  std::vector<Rec> kept;
  for (auto& rec : records) {
    rec.closed = true;
    if (rec.finished || rec.dropped || rec.parts.empty()) continue;
    kept.push_back(std::move(rec));
  }
  return kept;
}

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

}  // namespace pellakin::desktop::video
