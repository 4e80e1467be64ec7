#include "desktop/src/runner/engine_protocol.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "base/text/utf8.hpp"
#include "desktop/src/runner/site_host.hpp"

namespace pellakin::desktop::runner {
namespace {

const Json* member_of(const Json& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool bool_member(const Json& object, std::string_view key) {
  auto* v = member_of(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

uint64_t count_member(const Json& object, std::string_view key) {
  auto* v = member_of(object, key);
  return v && v->is_number_unsigned() ? v->get<uint64_t>() : 0;
}

EngineState engine_state_of(std::string_view word) {
  if (word == "starting") return EngineState::Starting;
  if (word == "online") return EngineState::Online;
  if (word == "offline") return EngineState::Offline;
  if (word == "outdated") return EngineState::Outdated;
  if (word == "unauthorized") return EngineState::Unauthorized;
  if (word == "error") return EngineState::Error;
  return EngineState::Other;
}

DevFolderName read_dev_folder(const Json* v) {
  if (!v) return DevFolderNotReported{};
  if (v->is_null()) return NoDevFolder{};
  if (!v->is_string()) return DevFolderNotReported{};
  std::string path = v->get<std::string>();
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  auto cut = path.find_last_of("/\\");
  auto name = clean_engine_text(cut == std::string::npos ? path : path.substr(cut + 1), 100);
  if (name.empty()) return NoDevFolder{};
  return name;
}

std::optional<std::vector<std::string>> read_allowed_domains(const Json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> sites;
  std::size_t looked = 0;
  for (const auto& element : *v) {
    if (looked++ == 200 || sites.size() == 50) break;
    if (!element.is_string()) continue;
    auto checked = check_site_host(element.get_ref<const std::string&>());
    auto* site = std::get_if<std::string>(&checked);
    if (site && std::find(sites.begin(), sites.end(), *site) == sites.end()) sites.push_back(std::move(*site));
  }
  return sites;
}

// The first n code points, not cleaned (deploy commands are passed on as written).
std::string first_code_points(const std::string& raw, std::size_t n) {
  std::string text;
  std::size_t pos = 0, kept = 0;
  while (pos < raw.size() && kept++ < n) text::append_code_point(text, text::next_code_point(raw, pos));
  return text;
}

// The first `most` elements, each cleaned to `n`, empty ones dropped; none when not an array.
std::optional<std::vector<std::string>> cleaned_texts(const Json* v, std::size_t most, std::size_t n) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  std::size_t looked = 0;
  for (const auto& element : *v) {
    if (looked++ == most) break;
    if (auto text = engine_text_field(&element, n)) out.push_back(std::move(*text));
  }
  return out;
}

std::vector<DeployEnded> read_deploy_ended(const Json* v) {
  std::vector<DeployEnded> out;
  if (!v || !v->is_array()) return out;
  std::size_t looked = 0;
  for (const auto& element : *v) {
    if (looked++ == 20) break;
    if (!element.is_object()) continue;
    auto* outcome = member_of(element, "outcome");
    auto* at = member_of(element, "at_ms");
    if (!outcome || !outcome->is_string() || !at || !at->is_number_unsigned()) continue;
    const auto& word = outcome->get_ref<const std::string&>();
    DeployEnded end;
    if (word == "green") end.outcome = DeployOutcome::Green;
    else if (word == "red") end.outcome = DeployOutcome::Red;
    else if (word == "timed out") end.outcome = DeployOutcome::TimedOut;
    else if (word == "failed") end.outcome = DeployOutcome::Failed;
    else continue;
    end.at_ms = at->get<uint64_t>();
    end.folder = engine_text_field(member_of(element, "folder"), 100).value_or("");
    out.push_back(std::move(end));
  }
  return out;
}

std::optional<GithubSignIn> read_github_sign_in(const Json* v) {
  if (!v || !v->is_object()) return std::nullopt;
  GithubSignIn in;
  in.available = bool_member(*v, "available");
  in.signed_in = bool_member(*v, "signed_in");
  in.user = engine_text_field(member_of(*v, "user"), 60);
  in.code = engine_text_field(member_of(*v, "code"), 16);
  if (in.code && !std::all_of(in.code->begin(), in.code->end(),
                              [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; }))
    in.code.reset();
  in.error = engine_text_field(member_of(*v, "error"), 300);
  in.url = engine_text_field(member_of(*v, "url"), 300);
  return in;
}

bool plain_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// A broken entry (inside the first 40) is skipped, not the whole list.
std::optional<std::vector<DevFolderEntry>> read_dev_folders(const Json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<DevFolderEntry> folders;
  std::size_t looked = 0;
  for (const auto& element : *v) {
    if (looked++ == 40) break;
    if (!element.is_object()) continue;
    auto* id = member_of(element, "id");
    auto* command = member_of(element, "deploy_command");
    if (!id || !id->is_string() || !plain_id(id->get_ref<const std::string&>()) || !command) continue;
    DevFolderEntry entry;
    entry.id = id->get<std::string>();
    if (command->is_array()) {
      std::vector<std::string> words;
      bool broken = false;
      for (const auto& word : *command) {
        if (words.size() == 32) break;
        if (!word.is_string()) {
          broken = true;
          break;
        }
        words.push_back(first_code_points(word.get_ref<const std::string&>(), 1000));
      }
      if (broken) continue;
      entry.deploy_command = std::move(words);
    } else if (!command->is_null()) {
      continue;
    }
    entry.name = engine_text_field(member_of(element, "name"), 100);
    entry.path = engine_text_field(member_of(element, "path"), 300);
    entry.deploy_env = cleaned_texts(member_of(element, "deploy_env"), 64, 64);
    entry.deploy_protect = cleaned_texts(member_of(element, "deploy_protect"), 32, 1000).value_or(std::vector<std::string>{});
    folders.push_back(std::move(entry));
  }
  return folders;
}

}  // namespace

std::string runner_config_line(const RunnerConfig& config) {
  std::string url = config.url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  Json line = Json::object();
  line["device_name"] = config.device_name;
  line["keep_awake"] = config.keep_awake;
  line["kind"] = "desktop";
  line["protocol"] = 1;
  line["runner_token"] = config.runner_token;
  line["type"] = "config";
  line["url"] = url;
  return json::write_sorted(line) + "\n";
}

std::string engine_command_line(ControlLine line) {
  switch (line) {
    case ControlLine::Pause: return "{\"type\":\"pause\"}\n";
    case ControlLine::Resume: return "{\"type\":\"resume\"}\n";
    case ControlLine::SetKeepAwakeOn: return "{\"keep_awake\":true,\"type\":\"set\"}\n";
    case ControlLine::SetKeepAwakeOff: return "{\"keep_awake\":false,\"type\":\"set\"}\n";
    case ControlLine::Status: return "{\"type\":\"status\"}\n";
    case ControlLine::Stop: return "{\"type\":\"stop\"}\n";
    case ControlLine::StopComputer: return "{\"type\":\"stop_computer\"}\n";
  }
  return {};
}

std::string clean_engine_text(std::string_view raw, std::size_t n) {
  std::string valid = text::lossy_utf8(raw);
  std::string out;
  std::size_t pos = 0, kept = 0;
  bool gap = false;
  while (pos < valid.size() && kept < n) {
    char32_t cp = text::next_code_point(valid, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) cp = ' ';
    if (text::is_unicode_space(cp)) {
      gap = !out.empty();
      continue;
    }
    if (gap) {
      out += ' ';
      if (++kept == n) break;
      gap = false;
    }
    text::append_code_point(out, cp);
    ++kept;
  }
  return out;
}

std::optional<std::string> engine_text_field(const Json* value, std::size_t n) {
  if (!value || !value->is_string()) return std::nullopt;
  auto cleaned = clean_engine_text(value->get_ref<const std::string&>(), n);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

std::optional<RunnerStatus> read_runner_status(const Json& line) {
  auto* state = member_of(line, "state");
  if (!state || !state->is_string()) return std::nullopt;
  RunnerStatus status;
  status.state = engine_state_of(state->get_ref<const std::string&>());
  status.paused = bool_member(line, "paused");
  status.running = count_member(line, "running");
  status.agents = count_member(line, "agents");
  status.message = engine_text_field(member_of(line, "message"), 200);
  if (auto* claude = member_of(line, "claude"); claude && claude->is_object()) {
    ClaudeInfo info;
    info.version = engine_text_field(member_of(*claude, "version"), 40).value_or("");
    info.installed = bool_member(*claude, "installed");
    info.signed_in = bool_member(*claude, "signed_in");
    info.version_ok = bool_member(*claude, "version_ok");
    status.claude = info;
  }
  if (auto* limit = member_of(line, "limit"); limit && limit->is_object()) {
    PlanLimit plan;
    plan.kind = engine_text_field(member_of(*limit, "kind"), 40).value_or("");
    plan.resets_at = engine_text_field(member_of(*limit, "resets_at"), 40);
    status.limit = plan;
  }
  status.dev_folder = read_dev_folder(member_of(line, "dev_folder"));
  status.allowed_domains = read_allowed_domains(member_of(line, "allowed_domains"));
  status.dev_folders = read_dev_folders(member_of(line, "dev_folders"));
  status.dev_supported = bool_member(line, "dev_supported");
  if (auto* access = member_of(line, "computer_access"); access && access->is_string()) {
    const auto& word = access->get_ref<const std::string&>();
    status.computer_access =
        word == "whole" ? ComputerAccess::Whole : word == "full" ? ComputerAccess::Full : ComputerAccess::Protected;
  }
  status.computer_access_supported = bool_member(line, "computer_access_supported");
  if (auto* missing = member_of(line, "computer_use_missing"); missing && missing->is_array()) {
    bool seen[3] = {false, false, false};
    std::size_t looked = 0;
    for (const auto& name : *missing) {
      if (looked++ == 16) break;
      if (!name.is_string()) continue;
      const auto& word = name.get_ref<const std::string&>();
      if (word == "accessibility") seen[0] = true;
      if (word == "screen_recording") seen[1] = true;
      if (word == "helper") seen[2] = true;
    }
    for (int i = 0; i < 3; ++i)
      if (seen[i]) status.computer_use_missing.push_back(static_cast<MissingPermission>(i));
  }
  if (auto* active = member_of(line, "computer_active"); active && active->is_object()) {
    ComputerActive use;
    use.agent = engine_text_field(member_of(*active, "agent"), 60).value_or("An assistant");
    use.since_ms = count_member(*active, "since_ms");
    use.actions = count_member(*active, "actions");
    status.computer_active = use;
  }
  status.computer_use_supported = bool_member(line, "computer_use_supported");
  status.computer_use = bool_member(line, "computer_use");
  status.deploy_ended = read_deploy_ended(member_of(line, "deploy_ended"));
  status.github_sign_in = read_github_sign_in(member_of(line, "github_sign_in"));
  return status;
}

}  // namespace pellakin::desktop::runner
