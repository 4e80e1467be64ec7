#include "engine/src/memory/skill_sources.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/core/clock.hpp"
#include "base/record/record_fields.hpp"
#include "base/core/random.hpp"
#include "base/core/stable_sort.hpp"
#include "base/fs/file_info.hpp"
#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/memory/skill_library.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::memory {
namespace {

namespace srcfs = std::filesystem;

constexpr std::size_t kScanFolderLimit = 500;

bool source_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

bool valid_source_part(std::string_view part) {
  return !part.empty() && part.front() != '.' && std::all_of(part.begin(), part.end(), source_name_char);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<SkillSource> builtin_sources() {
  return {SkillSource{std::string(kAnthropicSourceId), std::string(kGithubPrefix) + "anthropics/skills",
                      "Anthropic skills", true},
          SkillSource{std::string(kPellakinSourceId), "pellakin://skills", "Pellakin skills", true}};
}

constexpr record::Field<SkillSource> skill_source_fields[] = {
    {"id", &SkillSource::id},
    {"url", &SkillSource::url},
    {"label", &SkillSource::label},
    {"builtin", &SkillSource::builtin},
};

Json source_value(const SkillSource& s) { return record::to_json<SkillSource>(s, skill_source_fields); }

bool is_folder_following_links(const srcfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::vector<SkillSource>> load_skill_sources(core::Core& core) {
  std::vector<SkillSource> sources = builtin_sources();
  auto stored = core.with_db([&](sqlite::Database& db) -> sqlite::Result<void> {
    auto st = db.prepare("SELECT id, url, label FROM skill_sources ORDER BY created_at, id");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) return {};
      sources.push_back(SkillSource{st->text(0), st->text(1), st->text(2), false});
    }
  });
  if (!stored) return fail(db::sql_error_text(stored.error()));
  return sources;
}

Result<SkillSource> find_skill_source(core::Core& core, std::string_view id) {
  auto sources = load_skill_sources(core);
  if (!sources) return std::unexpected(sources.error());
  for (auto& s : *sources)
    if (s.id == id) return std::move(s);
  return fail("Unknown skill source");
}

std::optional<SourceAddress> normalise_source_url(std::string_view url) {
  std::string_view s = text::trim(url);
  while (s.ends_with('/')) s.remove_suffix(1);
  if (s.ends_with(".git")) s.remove_suffix(4);
  if (!s.starts_with(kGithubPrefix)) return std::nullopt;
  std::string_view rest = s.substr(kGithubPrefix.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = rest.substr(0, slash), repo = rest.substr(slash + 1);
  if (!valid_source_part(owner) || !valid_source_part(repo)) return std::nullopt;
  return SourceAddress{std::string(owner), std::string(repo),
                       std::string(kGithubPrefix) + std::string(owner) + "/" + std::string(repo)};
}

std::string source_id_stem(const SourceAddress& address) {
  std::string id = address.owner + "-" + address.repo;
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = '-';
  }
  return id;
}

Result<SkillSource> add_skill_source(core::Core& core, std::string_view url, const std::optional<std::string>& label) {
  auto address = normalise_source_url(url);
  if (!address) return fail("Invalid source URL");
  auto sources = load_skill_sources(core);
  if (!sources) return std::unexpected(sources.error());
  for (const auto& s : *sources)
    if (equal_ignoring_ascii_case(s.url, address->canonical)) return fail("Source is already added");

  std::string shown;
  if (label) shown = rt::redact_secrets(text::trim(*label));
  if (shown.empty()) shown = address->owner + "/" + address->repo;
  const std::string stem = source_id_stem(*address);
  const int64_t now = now_unix_ms();

  auto added = core.with_db([&](sqlite::Database& db) -> sqlite::Result<std::string> {
    // A drawn id that is taken already is drawn again rather than refused by the key.
    std::string id;
    for (int attempt = 0; attempt < 64; ++attempt) {
      id = stem + "-" + uuid_v4().substr(0, 4);
      auto taken = db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM skill_sources WHERE id = ?1)", id);
      if (!taken) return std::unexpected(taken.error());
      bool builtin = id == kAnthropicSourceId || id == kPellakinSourceId;
      if (!builtin && !(*taken && **taken)) break;
    }
    auto inserted = db.execute("INSERT INTO skill_sources (id, url, label, created_at) VALUES (?1, ?2, ?3, ?4)", id,
                               address->canonical, shown, now);
    if (!inserted) return std::unexpected(inserted.error());
    return id;
  });
  if (!added) return fail(db::sql_error_text(added.error()));
  return SkillSource{std::move(*added), address->canonical, shown, false};
}

Status remove_skill_source(core::Core& core, std::string_view id) {
  if (id == kPellakinSourceId || id == kAnthropicSourceId) return fail("Built-in source cannot be removed");
  auto removed = core.with_db([&](sqlite::Database& db) -> sqlite::Result<int> {
    auto done = db.execute("DELETE FROM skill_sources WHERE id = ?1", std::string(id));
    if (!done) return std::unexpected(done.error());
    return db.changes();
  });
  if (!removed) return fail(db::sql_error_text(removed.error()));
  if (*removed == 0) return fail("Unknown skill source");
  std::error_code ec;
  srcfs::remove_all(skill_cache_dir(core.data_dir, id), ec);
  return {};
}

std::vector<BrowsedSkill> scan_source_skills(std::string_view source_id, const srcfs::path& cache,
                                             const srcfs::path& library) {
  std::vector<BrowsedSkill> found;
  std::deque<std::pair<srcfs::path, std::string>> queue = {{cache, ""}};
  std::size_t looked_at = 0;
  while (!queue.empty()) {
    if (looked_at >= kScanFolderLimit) break;
    auto [folder, rel] = std::move(queue.front());
    queue.pop_front();
    ++looked_at;
    struct stat st {};
    const srcfs::path skill_md = folder / "SKILL.md";
    if (::lstat(skill_md.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::ifstream in(skill_md, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      std::string text = bytes.str();
      if (in && text::is_valid_utf8(text)) {
        auto front = parse_front_matter(text);
        if (front && valid_skill_name(front->name)) {
          found.push_back(BrowsedSkill{std::string(source_id), rel.empty() ? "." : rel, front->name,
                                       rt::redact_secrets(front->description),
                                       is_folder_following_links(library / front->name)});
        }
      }
      continue;
    }
    for (const auto& name : fs::folder_names(folder)) {
      if (name == ".git" || !text::is_valid_utf8(name)) continue;
      struct stat est {};
      if (::lstat((folder / name).c_str(), &est) == 0 && S_ISDIR(est.st_mode))
        queue.emplace_back(folder / name, rel.empty() ? name : rel + "/" + name);
    }
  }
  stable_sort_by(found, [](const BrowsedSkill& a, const BrowsedSkill& b) { return a.path < b.path; });
  return found;
}

Result<srcfs::path> source_skill_folder(const srcfs::path& cache, std::string_view path) {
  if (path.starts_with('/')) return fail("Invalid skill");
  srcfs::path at = cache;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view part = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part == "..") return fail("Invalid skill");
    if (!part.empty() && part != ".") {
      at /= std::string(part);
      struct stat st {};
      if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail("Skill contains a symlink");
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return at;
}

void write_skill_source_json(const SkillSource& source, std::string& out) { out += json::write(source_value(source)); }

std::string skill_sources_json(const std::vector<SkillSource>& sources) {
  std::string out = "[";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i) out.push_back(',');
    write_skill_source_json(sources[i], out);
  }
  out.push_back(']');
  return out;
}

namespace {

constexpr record::Field<BrowsedSkill> browsed_skill_fields[] = {
    {"sourceId", &BrowsedSkill::source_id},     {"path", &BrowsedSkill::path},
    {"name", &BrowsedSkill::name},              {"description", &BrowsedSkill::description},
    {"installed", &BrowsedSkill::installed},
};

}  // namespace

std::string browsed_skills_json(const std::vector<BrowsedSkill>& skills) {
  Json list = Json::array();
  for (const auto& s : skills) list.push_back(record::to_json<BrowsedSkill>(s, browsed_skill_fields));
  return json::write(list);
}

}  // namespace pellakin::memory
