#include "desktop/src/store/state_files.hpp"

#include "base/core/random.hpp"
#include "base/core/uuid_text.hpp"
#include "base/json/json_fields.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/store/load_or_default.hpp"

namespace pellakin::desktop {
namespace {

using json::fields::ArrayForm;
using json::fields::StructReader;

Status state_opt_u64(const Json& v, std::optional<uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  uint64_t n = 0;
  if (auto r = json::fields::read_u64(v, n); !r) return r;
  out = n;
  return {};
}

}  // namespace

Status read_state_file(const Json& value, StateFile& out) {
  return StructReader("StateFile", ArrayForm::trailing_defaults)
      .optional("install_id", [&](const Json& v) { return json::fields::read_text(v, out.install_id); })
      .optional("subject", [&](const Json& v) { return json::fields::read_text(v, out.subject); })
      .read(value);
}

Status read_desktop_settings(const Json& value, DesktopSettings& out) {
  auto groups = [&](const Json& v) {
    Groups& g = out.groups;
    return StructReader("Groups", ArrayForm::trailing_defaults)
        .optional("leads", [&](const Json& x) { return json::fields::read_bool(x, g.leads); })
        .optional("payments", [&](const Json& x) { return json::fields::read_bool(x, g.payments); })
        .optional("tasks", [&](const Json& x) { return json::fields::read_bool(x, g.tasks); })
        .optional("uptime", [&](const Json& x) { return json::fields::read_bool(x, g.uptime); })
        .optional("inbox", [&](const Json& x) { return json::fields::read_bool(x, g.inbox); })
        .optional("other", [&](const Json& x) { return json::fields::read_bool(x, g.other); })
        .read(v);
  };
  return StructReader("DesktopSettings", ArrayForm::trailing_defaults)
      .optional("groups", groups)
      .optional("default_project_id",
                [&](const Json& v) { return json::fields::read_opt_text(v, out.default_project_id); })
      .read(value);
}

Status read_seen(const Json& value, Seen& out) {
  return StructReader("Seen", ArrayForm::trailing_defaults)
      .optional("ids", [&](const Json& v) { return json::fields::read_text_list(v, out.ids); })
      .optional("last_seen", [&](const Json& v) { return json::fields::read_opt_text(v, out.last_seen); })
      .read(value);
}

Status read_sync_state(const Json& value, SyncState& out) {
  auto pushed = [&](const Json& v) -> Status {
    if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
    std::map<std::string, std::string> m;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
      m[it.key()] = it->get<std::string>();
    }
    out.pushed = std::move(m);
    return {};
  };
  return StructReader("SyncState", ArrayForm::trailing_defaults)
      .optional("pushed", pushed)
      .optional("rejected", [&](const Json& v) { return json::fields::read_opt_text(v, out.rejected); })
      .optional("last_ok_ms", [&](const Json& v) { return state_opt_u64(v, out.last_ok_ms); })
      .optional("last_try_ms", [&](const Json& v) { return state_opt_u64(v, out.last_try_ms); })
      .optional("last_error", [&](const Json& v) { return json::fields::read_opt_text(v, out.last_error); })
      .optional("attempts", [&](const Json& v) { return json::fields::read_u32(v, out.attempts); })
      .read(value);
}

Json desktop_settings_json(const DesktopSettings& s) {
  Json groups = Json::object();
  groups["leads"] = s.groups.leads;
  groups["payments"] = s.groups.payments;
  groups["tasks"] = s.groups.tasks;
  groups["uptime"] = s.groups.uptime;
  groups["inbox"] = s.groups.inbox;
  groups["other"] = s.groups.other;
  Json out = Json::object();
  out["groups"] = std::move(groups);
  out["default_project_id"] = json::fields::value_or_null(s.default_project_id);
  return out;
}

Json seen_json(const Seen& seen) {
  Json out = Json::object();
  out["ids"] = json::fields::text_array(seen.ids);
  out["last_seen"] = json::fields::value_or_null(seen.last_seen);
  return out;
}

Json sync_state_json(const SyncState& s) {
  Json pushed = Json::object();
  for (const auto& [day, value] : s.pushed) pushed[day] = value;
  Json out = Json::object();
  out["pushed"] = std::move(pushed);
  out["rejected"] = json::fields::value_or_null(s.rejected);
  out["last_ok_ms"] = s.last_ok_ms ? Json(*s.last_ok_ms) : Json(nullptr);
  out["last_try_ms"] = s.last_try_ms ? Json(*s.last_try_ms) : Json(nullptr);
  out["last_error"] = json::fields::value_or_null(s.last_error);
  out["attempts"] = s.attempts;
  return out;
}

std::string settings_reply(const DesktopSettings& settings) { return json::write(desktop_settings_json(settings)); }

Status save_state_file(const std::filesystem::path& path, const std::string& install_id, const std::string& subject) {
  Json out = Json::object();
  out["install_id"] = install_id;
  out["subject"] = subject;
  return write_file_atomic(path, json::write_pretty(out));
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
