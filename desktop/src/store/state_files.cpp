#include "desktop/src/store/state_files.hpp"

#include "base/core/random.hpp"
#include "base/core/uuid_text.hpp"
#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/store/load_or_default.hpp"

namespace pellakin::desktop {
namespace {

using json::fields::ArrayForm;
using record::Field;

// Every state file reads each member as optional (a missing one keeps its default), and also as
// the array of its values in declared order.
constexpr ArrayForm kForm = ArrayForm::trailing_defaults;

constexpr Field<StateFile> state_file_fields[] = {{"install_id", &StateFile::install_id},
                                                  {"subject", &StateFile::subject}};

constexpr Field<Groups> groups_fields[] = {
    {"leads", &Groups::leads}, {"payments", &Groups::payments}, {"tasks", &Groups::tasks},
    {"uptime", &Groups::uptime}, {"inbox", &Groups::inbox},      {"other", &Groups::other},
};
Json groups_json(const DesktopSettings& s) { return record::to_json<Groups>(s.groups, groups_fields); }
Result<Groups> read_groups(const Json& v) { return record::read_record<Groups>("Groups", v, groups_fields, kForm); }

constexpr Field<DesktopSettings> desktop_settings_fields[] = {
    Field<DesktopSettings>{"groups", &groups_json}.read_with(record::reads<&DesktopSettings::groups, read_groups>),
    {"default_project_id", &DesktopSettings::default_project_id},
};

constexpr Field<Seen> seen_fields[] = {{"ids", &Seen::ids}, {"last_seen", &Seen::last_seen}};

// Day -> the digest pushed for it.
Result<std::map<std::string, std::string>> read_pushed(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  std::map<std::string, std::string> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
    m[it.key()] = it->get<std::string>();
  }
  return m;
}
Json pushed_json(const SyncState& s) {
  Json pushed = Json::object();
  for (const auto& [day, value] : s.pushed) pushed[day] = value;
  return pushed;
}

constexpr Field<SyncState> sync_state_fields[] = {
    Field<SyncState>{"pushed", &pushed_json}.read_with(record::reads<&SyncState::pushed, read_pushed>),
    {"rejected", &SyncState::rejected},
    {"last_ok_ms", &SyncState::last_ok_ms},
    {"last_try_ms", &SyncState::last_try_ms},
    {"last_error", &SyncState::last_error},
    {"attempts", &SyncState::attempts},
};

}  // namespace

Status read_state_file(const Json& value, StateFile& out) {
  return record::json_reader<StateFile>("StateFile", out, state_file_fields, kForm).read(value);
}

Status read_desktop_settings(const Json& value, DesktopSettings& out) {
  return record::json_reader<DesktopSettings>("DesktopSettings", out, desktop_settings_fields, kForm).read(value);
}

Status read_seen(const Json& value, Seen& out) {
  return record::json_reader<Seen>("Seen", out, seen_fields, kForm).read(value);
}

Status read_sync_state(const Json& value, SyncState& out) {
  return record::json_reader<SyncState>("SyncState", out, sync_state_fields, kForm).read(value);
}

Json desktop_settings_json(const DesktopSettings& s) {
  return record::to_json<DesktopSettings>(s, desktop_settings_fields);
}

Json seen_json(const Seen& seen) { return record::to_json<Seen>(seen, seen_fields); }

Json sync_state_json(const SyncState& s) { return record::to_json<SyncState>(s, sync_state_fields); }

std::string settings_reply(const DesktopSettings& settings) { return json::write(desktop_settings_json(settings)); }

Status save_state_file(const std::filesystem::path& path, const std::string& install_id, const std::string& subject) {
  const StateFile file{install_id, subject};
  return write_file_atomic(path, json::write_pretty(record::to_json<StateFile>(file, state_file_fields)));
}

std::optional<std::string> install_id_in(std::string_view bytes) {
  constexpr std::string_view kKey = "\"install_id\"";
  constexpr std::string_view kBlank = " \t\r\n";
  for (size_t at = bytes.find(kKey); at != std::string_view::npos; at = bytes.find(kKey, at + 1)) {
    std::string_view rest = bytes.substr(at + kKey.size());
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(kBlank)));
    if (!rest.starts_with(':')) continue;
    rest.remove_prefix(1);
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(kBlank)));
    if (!rest.starts_with('"')) continue;
    rest.remove_prefix(1);
    const size_t end = rest.find('"');
    if (end != std::string_view::npos && is_uuid_text(rest.substr(0, end))) return std::string(rest.substr(0, end));
  }
  return std::nullopt;
}

Result<StateFile> load_installation_state(const std::filesystem::path& path) {
  StateFile file;
  Unaccepted unaccepted;
  auto read = [&](const Json& v) -> Status {
    StateFile candidate;
    if (auto r = read_state_file(v, candidate); !r) return r;
    file = std::move(candidate);
    return {};
  };
  const bool loaded = load_json_or_move_aside(path, read, &unaccepted).has_value();
  if (loaded && is_uuid_text(file.install_id)) return file;
  const auto name = path.filename().string();
  bool keep_file = unaccepted.unreadable && !unaccepted.moved;
  if (auto kept = install_id_in(unaccepted.bytes); !loaded && kept) {
    file.install_id = *kept;
    log::info(log::kStore, "installation id kept from the unreadable {}", name);
  }
  if (loaded && !file.install_id.empty()) {
    // An id that is no UUID is still the one this installation had: its file is kept aside.
    auto moved = move_aside(path);
    if (moved) {
      log::warn(log::kStore, "the installation id in {} is not a UUID; replaced by a new one, the file moved to {}",
                name, moved->filename().string());
    } else {
      log::warn(log::kStore, "the installation id in {} is not a UUID; {} could not be moved aside ({}), left in place",
                name, name, moved.error());
      keep_file = true;
    }
  } else if (unaccepted.unreadable && !is_uuid_text(file.install_id)) {
    log::warn(log::kStore, "no installation id could be read from the unreadable {}; a new one is made", name);
  }
  if (!is_uuid_text(file.install_id)) file.install_id = uuid_v4();
  // A file that could not be moved aside is never written over: the id it holds would be lost.
  if (keep_file) {
    log::warn(log::kStore, "{} is left as it is; this run uses the installation id {}", name, file.install_id);
    return file;
  }
  if (auto ok = save_state_file(path, file.install_id, file.subject); !ok) return std::unexpected(ok.error());
  return file;
}

}  // namespace pellakin::desktop
