#include "engine/src/runner/protocol_lines.hpp"

#include <nlohmann/json.hpp>

#include "base/text/iso_timestamp.hpp"
#include "engine/src/turn/claude/connector_settings.hpp"

namespace pellakin::runner {
namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json string_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

constexpr std::string_view deploy_command_error =
    R"(deploy_command must be {"folder_id": "<id>", "command": ["/program", "argument"]} or "command": null)";

bool all_texts(const Json& array) {
  for (const auto& item : array)
    if (!item.is_string()) return false;
  return true;
}

std::optional<std::string> deploy_command_shape_error(const Json& v) {
  auto bad = std::optional<std::string>(std::string(deploy_command_error));
  if (!v.is_object()) return bad;
  auto folder = v.find("folder_id");
  if (folder == v.end() || !folder->is_string()) return bad;
  auto command = v.find("command");
  if (command == v.end() || !(command->is_null() || (command->is_array() && all_texts(*command)))) return bad;
  if (auto env = v.find("env"); env != v.end()) {
    if (!env->is_object()) return bad;
    for (const auto& [name, value] : env->items())
      if (!value.is_string() && !value.is_null()) return bad;
  }
  if (auto protect = v.find("protect"); protect != v.end()) {
    if (!protect->is_array() || !all_texts(*protect)) return bad;
  }
  return std::nullopt;
}

// The kept hosts (lower case, each once), or the field's error.
Result<Json> allowed_domains_read(const Json& v) {
  if (!v.is_array()) return fail("allowed_domains must be a list");
  std::vector<Json> items(v.begin(), v.end());
  auto hosts = turn::validate_allowed_domains(items);
  if (!hosts) return fail(hosts.error());
  return Json(*hosts);
}

// "dev_folder_add" and its kind: any value, a non-text reads as the empty text.
Json text_or_empty(const Json& v) { return v.is_string() ? v : Json(""); }

}  // namespace

std::string_view state_word(uint8_t state) {
  switch (state) {
    case 0: return "online";
    case 1: return "outdated";
    case 2: return "offline";
    case 3: return "error";
    case 4: return "unauthorized";
    default: return "starting";
  }
}

std::optional<std::string_view> status_message(const RunnerStatus& s) {
  std::string_view word = state_word(s.state);
  if (word == "outdated") return "Update the app to run agents on this computer.";
  if (word == "unauthorized") return "The runner was switched off on Corvessa.";
  if (s.claude) {
    if (!s.claude->installed) return "Install Claude Code to run agents on this computer.";
    if (!s.claude->version_ok) return "Update Claude Code to run agents on this computer.";
    if (!s.claude->signed_in) return "Sign in to Claude Code to run agents on this computer.";
  }
  if (word == "offline") return "Corvessa cannot be reached. Trying again.";
  if (word == "error") return "Corvessa answered with an error. Trying again.";
  if (s.limit) return "The Claude plan limit was reached. Runs go on when it resets.";
  return std::nullopt;
}

std::string ready_line() {
  Json line = {{"protocol", 1}, {"type", "ready"}, {"version", engine_version}};
  return json::write_sorted(line);
}

std::string status_line(const RunnerStatus& s) {
  Json line = Json::object();
  line["agents"] = s.agents;
  line["allowed_domains"] = string_array(s.allowed_domains);
  line["claude"] = s.claude ? claude_state_json(*s.claude) : Json(nullptr);
  line["computer_access"] = s.computer_access;
  line["computer_access_supported"] = s.computer_access_supported;
  if (s.computer_active) {
    line["computer_active"] = {
        {"actions", s.computer_active->actions}, {"agent", s.computer_active->agent}, {"since_ms", s.computer_active->since_ms}};
  } else {
    line["computer_active"] = nullptr;
  }
  line["computer_use"] = s.computer_use;
  line["computer_use_missing"] = string_array(s.computer_use_missing);
  line["computer_use_supported"] = s.computer_use_supported;
  line["context"] = s.context;
  line["deploy_ended"] = Json(s.deploy_ended);
  line["dev_folder"] = or_null(s.dev_folder);
  line["dev_folders"] = Json(s.dev_folders);
  line["dev_supported"] = s.dev_supported;
  line["github_sign_in"] = s.github_sign_in;
  if (s.limit) {
    line["limit"] = {{"kind", s.limit->kind},
                     {"resets_at", s.limit->resets_at ? Json(text::format_utc_time_ms(*s.limit->resets_at)) : Json(nullptr)}};
  } else {
    line["limit"] = nullptr;
  }
  auto message = status_message(s);
  line["message"] = message ? Json(std::string(*message)) : Json(nullptr);
  line["paused"] = s.paused;
  line["running"] = s.running;
  line["state"] = state_word(s.state);
  line["type"] = "status";
  return json::write_sorted(line);
}

std::string set_result_line(std::string_view field, const std::optional<std::string>& error) {
  Json line = {{"field", field}, {"message", or_null(error)}, {"ok", !error}, {"type", "set_result"}};
  return json::write_sorted(line);
}

std::string ask_line(std::string_view id) {
  Json line = {{"id", id}, {"type", "ask"}, {"what", "dev_folder"}};
  return json::write_sorted(line);
}

std::string fatal_line(std::string_view code, std::string_view message) {
  Json line = {{"code", code}, {"message", message}, {"type", "fatal"}};
  return json::write_sorted(line);
}

std::optional<ControlType> control_type(const Json& line) {
  if (!line.is_object()) return std::nullopt;
  auto type = line.find("type");
  if (type == line.end() || !type->is_string()) return std::nullopt;
  const auto& word = type->get_ref<const std::string&>();
  if (word == "set") return ControlType::set;
  if (word == "pause") return ControlType::pause;
  if (word == "resume") return ControlType::resume;
  if (word == "status") return ControlType::status;
  if (word == "stop") return ControlType::stop;
  if (word == "stop_computer") return ControlType::stop_computer;
  return std::nullopt;
}

SetMessage read_set_message(const Json& line) {
  SetMessage out;
  if (!line.is_object()) return out;
  auto member = [&](std::string_view key) -> const Json* {
    auto it = line.find(key);
    return it == line.end() ? nullptr : &*it;
  };
  auto add = [&](std::string_view name, Json value, std::optional<std::string> error = std::nullopt) {
    out.fields.push_back({std::string(name), std::move(value), std::move(error)});
  };
  if (const Json* v = member("keep_awake"); v && v->is_boolean()) out.keep_awake = v->get<bool>();
  if (const Json* v = member("dev_folder"); v && (v->is_string() || v->is_null())) add("dev_folder", *v);
  for (std::string_view key : {"dev_folder_add", "dev_folder_remove"})
    if (const Json* v = member(key)) add(key, text_or_empty(*v));
  if (const Json* v = member("allowed_domains")) {
    auto hosts = allowed_domains_read(*v);
    if (hosts) add("allowed_domains", std::move(*hosts));
    else add("allowed_domains", *v, hosts.error());
  }
  if (const Json* v = member("computer_access")) add("computer_access", text_or_empty(*v));
  for (std::string_view key : {"compact_window", "warm_compact"})
    if (const Json* v = member(key)) add(key, *v);
  if (const Json* v = member("computer_use")) {
    out.computer_use_present = true;
    add("computer_use", *v,
        v->is_boolean() ? std::nullopt : std::optional<std::string>("computer_use must be true or false"));
  }
  if (const Json* v = member("deploy_command")) add("deploy_command", *v, deploy_command_shape_error(*v));
  if (const Json* v = member("github_sign_in")) add("github_sign_in", text_or_empty(*v));
  for (std::string_view key : {"summary_restart", "plan_pause", "outage_retry", "daily_token_cap", "cache_lifetime",
                               "cold_restart_tokens", "compact_in_run"})
    if (const Json* v = member(key)) add(key, *v);
  if (!out.fields.empty()) out.kind = SetMessage::Kind::fields;
  else if (out.keep_awake) out.kind = SetMessage::Kind::keep_awake_only;
  return out;
}

}  // namespace pellakin::runner
