#include "engine/src/turn/stream/plan_window_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/fd.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::turn {
namespace {

std::optional<int64_t> whole_number(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

bool valid_window_name(const std::string& name) {
  if (name.empty() || name.size() > 40) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Json windows_json(const core::WindowMap& map) {
  Json list = Json::array();
  for (const auto& [name, w] : map) {
    Json o = Json::object();
    o["rejected"] = w.rejected;
    o["resets_at_ms"] = w.resets_at_ms ? Json(*w.resets_at_ms) : Json(nullptr);
    o["seen_ms"] = w.seen_ms;
    // Stored in percent, as the start-up restore reads it (rounded: 0.07 would be 7.000000000000001).
    o["utilization"] = w.utilization && std::isfinite(*w.utilization)
                           ? Json(std::round(*w.utilization * 100 * 1e6) / 1e6)
                           : Json(nullptr);
    o["window"] = name;
    list.push_back(std::move(o));
  }
  return list;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Folders of `dir`, newest name first, at most two; no link followed.
std::vector<UniqueFd> newest_folders(int dir) {
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0))) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)) continue;
      names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end(), std::greater<>());
  std::vector<UniqueFd> out;
  for (const auto& name : names) {
    if (out.size() == 2) break;
    if (auto folder = fs::open_folder_beneath(dir, name, false)) out.push_back(std::move(*folder));
  }
  return out;
}

struct SessionFile {
  UniqueFd file;
  struct timespec mtime {};
};

// The newest session file below `sessions`, opened with no link followed: the codex program's
// files may lie in a sandboxed run's layer, whose links are the run's.
std::optional<SessionFile> newest_codex_session_file(int sessions) {
  std::vector<UniqueFd> days;
  for (const auto& year : newest_folders(sessions)) {
    for (const auto& month : newest_folders(year.get())) {
      for (auto& day : newest_folders(month.get())) {
        if (days.size() < 2) days.push_back(std::move(day));
      }
    }
  }
  std::optional<std::pair<int, std::string>> best_at;
  struct timespec best_time {};
  for (const auto& day : days) {
    DIR* d = ::fdopendir(::fcntl(day.get(), F_DUPFD_CLOEXEC, 0));
    if (!d) continue;
    while (auto* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (!name.starts_with("rollout-") || !name.ends_with(".jsonl")) continue;
      struct stat st {};
      if (::fstatat(day.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      bool newer = !best_at || st.st_mtim.tv_sec > best_time.tv_sec ||
                   (st.st_mtim.tv_sec == best_time.tv_sec && st.st_mtim.tv_nsec > best_time.tv_nsec);
      if (newer) {
        best_at = std::pair{day.get(), std::string(name)};
        best_time = st.st_mtim;
      }
    }
    ::closedir(d);
  }
  if (!best_at) return std::nullopt;
  auto file = fs::open_beneath(best_at->first, best_at->second, {.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY});
  struct stat st {};
  if (!file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return SessionFile{std::move(*file), st.st_mtim};
}

std::optional<std::string> read_file_tail(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  constexpr off_t tail = 262144;
  off_t at = st.st_size > tail ? st.st_size - tail : 0;
  std::string bytes;
  char buf[1 << 16];
  while (bytes.size() < static_cast<std::size_t>(tail)) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text::lossy_utf8(bytes);
}

std::optional<Json> find_codex_rate_limits(const std::string& text) {
  std::size_t end = text.size();
  for (;;) {
    std::size_t nl = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    std::size_t begin = nl == std::string::npos ? 0 : nl + 1;
    std::string_view line(text.data() + begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("\"rate_limits\"") != std::string_view::npos) {
      if (auto v = json::parse(line); v && v->is_object()) {
        auto payload = v->find("payload");
        if (payload != v->end() && payload->is_object()) {
          auto limits = payload->find("rate_limits");
          if (limits != payload->end() && limits->is_object()) return *limits;
        }
      }
    }
    if (nl == std::string::npos) return std::nullopt;
    end = nl;
  }
}

std::optional<NamedWindow> codex_window(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto minutes = whole_number(v, "window_minutes");
  if (!minutes) return std::nullopt;
  int64_t m = *minutes;
  std::string name;
  if (m == 300) name = "five_hour";
  else if (m == 10080) name = "weekly";
  else if (m >= 1 && m % 1440 == 0) name = std::to_string(m / 1440) + "_day";
  else if (m >= 1 && m % 60 == 0) name = std::to_string(m / 60) + "_hour";
  else name = std::to_string(m < 1 ? 0 : m) + "_min";
  NamedWindow w{name, {}};
  auto used = v.find("used_percent");
  if (used != v.end() && used->is_number()) {
    double pct = used->get<double>();
    if (std::isfinite(pct) && pct >= 0) {
      w.window.utilization = pct / 100;
      w.window.rejected = pct >= 100;
    }
  }
  if (auto resets = whole_number(v, "resets_at"); resets && *resets > 0) w.window.resets_at_ms = *resets * 1000;
  return w;
}

}  // namespace

core::WindowMap parse_plan_windows(const Json* value, int64_t now_ms) {
  core::WindowMap map;
  if (!value || !value->is_array()) return map;
  for (const auto& e : *value) {
    if (!e.is_object()) continue;
    auto name = e.find("window");
    if (name == e.end() || !name->is_string() || !valid_window_name(name->get<std::string>())) continue;
    auto seen = whole_number(e, "seen_ms");
    if (!seen || *seen < 1 || *seen > now_ms) continue;
    auto resets = whole_number(e, "resets_at_ms");
    if (!resets || *resets <= now_ms) continue;
    if (map.size() > 7) continue;
    core::UsageWindow w;
    w.seen_ms = *seen;
    w.resets_at_ms = *resets;
    auto util = e.find("utilization");
    if (util != e.end() && util->is_number()) {
      double u = util->get<double>();
      if (u >= 0 && u <= 100) w.utilization = u / 100;
    }
    auto rejected = e.find("rejected");
    w.rejected = rejected != e.end() && rejected->is_boolean() && rejected->get<bool>();
    map[name->get<std::string>()] = w;
  }
  return map;
}

std::vector<NamedWindow> drop_reset_windows(std::vector<NamedWindow> windows, int64_t now_ms) {
  std::erase_if(windows, [&](const NamedWindow& w) { return !w.window.resets_at_ms || *w.window.resets_at_ms <= now_ms; });
  return windows;
}

Json plan_windows_json(core::Core& core) {
  Json claude = core.usage_windows.claude.with([](const core::WindowMap& m) { return windows_json(m); });
  Json codex = core.usage_windows.codex.with([](const core::WindowMap& m) { return windows_json(m); });
  Json o = Json::object();
  o["claude"] = std::move(claude);
  o["codex"] = std::move(codex);
  return o;
}

void persist_plan_windows(core::Core& core) {
  std::string text = json::write_sorted(plan_windows_json(core));
  core.with_db([&](sqlite::Database& db) { (void)db::put_setting(db, "plan_windows", text); });
}

void replace_codex_plan_windows(core::Core& core, const std::vector<NamedWindow>& windows, int64_t seen_ms) {
  if (windows.empty()) return;
  core.usage_windows.codex.with([&](core::WindowMap& m) {
    m.clear();
    for (const auto& w : windows) {
      core::UsageWindow v = w.window;
      v.seen_ms = seen_ms;
      m[w.name] = v;
    }
  });
  persist_plan_windows(core);
}

std::optional<std::filesystem::path> codex_home() {
  if (auto v = env_text("CODEX_HOME")) return std::filesystem::path(*v);
  if (auto home = env_text("HOME")) return std::filesystem::path(*home) / ".codex";
  return std::nullopt;
}

std::vector<NamedWindow> codex_plan_windows(const Json& rate_limits) {
  std::vector<NamedWindow> out;
  for (const char* key : {"primary", "secondary"}) {
    auto it = rate_limits.find(key);
    if (it == rate_limits.end()) continue;
    if (auto w = codex_window(*it)) out.push_back(std::move(*w));
  }
  return out;
}

std::optional<CodexRateLimits> read_codex_rate_limits(const std::filesystem::path& home) {
  UniqueFd sessions(::open((home / "sessions").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!sessions) return std::nullopt;
  return read_codex_rate_limits_in_sessions(sessions.get());
}

std::optional<CodexRateLimits> read_codex_rate_limits_beneath(int home) {
  auto sessions = fs::open_folder_beneath(home, "sessions", false);
  if (!sessions) return std::nullopt;
  return read_codex_rate_limits_in_sessions(sessions->get());
}

std::optional<CodexRateLimits> read_codex_rate_limits_in_sessions(int sessions) {
  auto file = newest_codex_session_file(sessions);
  if (!file) return std::nullopt;
  auto text = read_file_tail(file->file.get());
  if (!text) return std::nullopt;
  auto limits = find_codex_rate_limits(*text);
  if (!limits) return std::nullopt;
  int64_t mtime_ms = static_cast<int64_t>(file->mtime.tv_sec) * 1000 + file->mtime.tv_nsec / 1000000;
  return CodexRateLimits{codex_plan_windows(*limits), mtime_ms};
}

void restore_plan_windows(core::Core& core) {
  int64_t now = now_unix_ms();
  auto stored = core.with_db([](sqlite::Database& db) { return db::read_setting(db, "plan_windows"); });
  Json value;
  if (stored && *stored) {
    if (auto parsed = json::parse(**stored)) value = std::move(*parsed);
  }
  auto member = [&](const char* key) -> const Json* {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  auto claude = parse_plan_windows(member("claude"), now);
  core.usage_windows.claude.with([&](core::WindowMap& m) { m = std::move(claude); });
  auto codex = parse_plan_windows(member("codex"), now);
  bool codex_empty = codex.empty();
  core.usage_windows.codex.with([&](core::WindowMap& m) { m = std::move(codex); });
  if (!codex_empty) return;
  auto home = codex_home();
  if (!home) return;
  auto report = read_codex_rate_limits(*home);
  if (!report || report->modified_ms > now) return;
  auto fresh = drop_reset_windows(std::move(report->windows), now);
  if (!fresh.empty()) replace_codex_plan_windows(core, fresh, report->modified_ms);
}

}  // namespace pellakin::turn
