#include "engine/src/acp/acp_options.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/crypto/base64.hpp"
#include "base/fs/files.hpp"
#include "base/json/json_forms.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/pipeline/steer.hpp"

namespace pellakin::acp {
namespace {

constexpr std::array<std::string_view, 4> effort_option_names = {"thought_level", "effort", "reasoning_effort",
                                                                 "reasoning"};
constexpr std::array<std::string_view, 8> known_efforts = {"none", "minimal", "low", "medium",
                                                           "high", "xhigh",   "max", "ultra"};
constexpr std::array<std::string_view, 4> restricted_modes = {"plan", "read-only", "readonly", "ask"};
constexpr std::array<std::string_view, 6> permissive_words = {"yolo", "auto", "bypass", "accept", "dontask", "full"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view s) {
  for (auto m : list) {
    if (m == s) return true;
  }
  return false;
}

std::optional<std::string> str(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void collect_choices(const Json& options, std::vector<ConfigChoice>& out) {
  if (!options.is_array()) return;
  for (const auto& element : options) {
    if (!element.is_object()) continue;
    if (auto value = str(element, "value")) {
      out.push_back({*value, str(element, "name").value_or(*value)});
      continue;
    }
    if (auto nested = element.find("options"); nested != element.end()) collect_choices(*nested, out);
  }
}

const Json* find_effort_option(const Json& answer) {
  for (auto name : effort_option_names) {
    if (const Json* option = find_config_option(answer, name)) return option;
  }
  return nullptr;
}

bool is_permissive(std::string_view mode) {
  std::string lower = text::ascii_lower(mode);
  for (auto word : permissive_words) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

rt::Task<AcpResult<void>> send_session_option(AcpClient& client, const OptionSend& send, const std::string& refusal) {
  auto r = co_await acp_request(client, send.method, send.params, setup_limit, "session setup", nullptr);
  if (r) co_return AcpResult<void>{};
  if (r.error().kind == AcpError::Kind::Agent) {
    turn::post_turn_note(client.reply, fmt::format("{}: {}", refusal, r.error().message));
    co_return AcpResult<void>{};
  }
  co_return std::unexpected(r.error());
}

}  // namespace

const Json* find_config_option(const Json& answer, std::string_view name) {
  if (!answer.is_object()) return nullptr;
  auto options = answer.find("configOptions");
  if (options == answer.end() || !options->is_array()) return nullptr;
  for (const auto& option : *options) {
    if (!option.is_object()) continue;
    if (str(option, "category") == name || str(option, "id") == name) return &option;
  }
  return nullptr;
}

std::vector<ConfigChoice> config_option_choices(const Json& option) {
  std::vector<ConfigChoice> out;
  if (auto it = option.find("options"); option.is_object() && it != option.end()) collect_choices(*it, out);
  return out;
}

OptionChoice set_config_option_request(std::string_view session_id, const Json& option, std::string_view value) {
  if (str(option, "currentValue") == value) return OptionAlreadySet{};
  Json params = Json::object();
  params["sessionId"] = session_id;
  auto id = str(option, "id");
  params["configId"] = id ? Json(*id) : Json(nullptr);
  params["value"] = value;
  return OptionSend{"session/set_config_option", std::move(params)};
}

OptionChoice choose_model_request(const Json& answer, std::string_view session_id, std::string_view wished) {
  std::string wished_lower = text::ascii_lower(wished);
  if (const Json* option = find_config_option(answer, "model")) {
    for (const auto& c : config_option_choices(*option)) {
      if (c.value == wished || text::ascii_lower(c.name) == wished_lower) {
        return set_config_option_request(session_id, *option, c.value);
      }
    }
    return OptionNotOffered{};
  }
  if (!answer.is_object() || !answer.contains("models")) return OptionNotSelectable{};
  const Json& models = answer["models"];
  if (!models.is_object()) return OptionNotOffered{};
  auto available = models.find("availableModels");
  if (available == models.end() || !available->is_array()) return OptionNotOffered{};
  for (const auto& m : *available) {
    if (!m.is_object()) continue;
    auto id = str(m, "modelId");
    auto name = str(m, "name");
    bool hit = id == wished || (name && text::ascii_lower(*name) == wished_lower);
    if (!hit) continue;
    if (!id) return OptionNotOffered{};
    if (str(models, "currentModelId") == *id) return OptionAlreadySet{};
    Json params = Json::object();
    params["sessionId"] = session_id;
    params["modelId"] = *id;
    return OptionSend{"session/set_model", std::move(params)};
  }
  return OptionNotOffered{};
}

OptionChoice choose_effort_request(const Json& answer, std::string_view session_id, std::string_view wished) {
  const Json* option = find_effort_option(answer);
  if (!option) return OptionNotSelectable{};
  for (const auto& c : config_option_choices(*option)) {
    if (c.value == wished) return set_config_option_request(session_id, *option, c.value);
  }
  return OptionNotOffered{};
}

std::optional<std::string> choose_mode(const std::vector<std::string>& offered, const std::optional<std::string>& current,
                                       std::string_view access) {
  auto offers = [&](std::string_view m) {
    for (const auto& o : offered) {
      if (o == m) return true;
    }
    return false;
  };
  if (access == "readonly") {
    for (auto m : restricted_modes) {
      if (offers(m)) return std::string(m);
    }
    return std::nullopt;
  }
  if (!current) return std::nullopt;
  if (access == "ask") {
    if (!among(restricted_modes, *current) && !is_permissive(*current)) return std::nullopt;
    for (const auto& o : offered) {
      if (!among(restricted_modes, o) && !is_permissive(o)) return o;
    }
    return std::nullopt;
  }
  if (!among(restricted_modes, *current)) return std::nullopt;
  for (const auto& o : offered) {
    if (!among(restricted_modes, o)) return o;
  }
  return std::nullopt;
}

std::vector<providers::Listed> session_model_list(const Json& answer) {
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  if (const Json* option = find_effort_option(answer)) {
    for (const auto& c : config_option_choices(*option)) {
      if (!among(known_efforts, c.value)) continue;
      if (std::find(efforts.begin(), efforts.end(), c.value) == efforts.end()) efforts.push_back(c.value);
    }
    auto current = str(*option, "currentValue");
    if (current && std::find(efforts.begin(), efforts.end(), *current) != efforts.end()) {
      default_effort = current;
    } else if (std::find(efforts.begin(), efforts.end(), "high") != efforts.end()) {
      default_effort = "high";
    } else if (!efforts.empty()) {
      default_effort = efforts.front();
    }
  }
  struct Entry {
    std::string id, name;
    std::optional<std::string> description;
  };
  std::vector<Entry> entries;
  std::optional<std::string> current;
  if (const Json* option = find_config_option(answer, "model")) {
    for (auto& c : config_option_choices(*option)) entries.push_back({c.value, c.name, std::nullopt});
    current = str(*option, "currentValue");
  } else if (answer.is_object() && answer.contains("models") && answer["models"].is_object()) {
    const Json& models = answer["models"];
    if (auto available = models.find("availableModels"); available != models.end() && available->is_array()) {
      for (const auto& m : *available) {
        auto id = str(m, "modelId");
        if (!id) continue;
        entries.push_back({*id, str(m, "name").value_or(*id), str(m, "description")});
      }
    }
    current = str(models, "currentModelId");
  }
  std::vector<providers::Listed> out;
  for (auto& e : entries) {
    if (!providers::is_valid_model_id(e.id)) continue;
    providers::ModelOption option;
    option.id = e.id;
    option.name = e.name;
    option.description = e.description;
    option.is_default = current == e.id;
    option.efforts = efforts;
    option.default_effort = default_effort;
    out.push_back({std::move(option), std::nullopt});
  }
  return out;
}

bool prompt_capability(const Json& init, std::string_view name) {
  if (!init.is_object()) return false;
  auto pointer = Json::json_pointer("/agentCapabilities/promptCapabilities/" + std::string(name));
  if (!init.contains(pointer)) return false;
  const Json& v = init.at(pointer);
  return v.is_boolean() && v.get<bool>();
}

std::string percent_encode_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::vector<Json> build_attachment_blocks(const std::vector<AttachmentFile>& files, bool images, bool embedded) {
  std::vector<Json> blocks;
  for (const auto& f : files) {
    if (f.kind == "image") {
      if (!images || f.size > image_size_limit) continue;
      auto bytes = pellakin::fs::read_file(f.path);
      if (!bytes) continue;
      auto mime = pipeline::sniff_image_mime(*bytes);
      if (!mime) continue;
      Json block = Json::object();
      block["type"] = "image";
      block["mimeType"] = *mime;
      block["data"] = crypto::base64_encode(*bytes);
      blocks.push_back(std::move(block));
      continue;
    }
    if (!embedded || f.size > text_size_limit) continue;
    auto bytes = pellakin::fs::read_file(f.path);
    if (!bytes || !text::is_valid_utf8(*bytes)) continue;
    Json resource = Json::object();
    resource["uri"] = "file://" + percent_encode_path(f.path);
    resource["mimeType"] = f.mime;
    resource["text"] = std::move(*bytes);
    Json block = Json::object();
    block["type"] = "resource";
    block["resource"] = std::move(resource);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

rt::Task<AcpResult<void>> apply_session_options(AcpClient& client, const Json& answer, bool resumed) {
  const std::string& label = client.provider.label;
  const std::string session = client.session_id.value_or("");
  auto list = session_model_list(answer);
  if (!list.empty()) {
    client.core->with_db([&](sqlite::Database& db) {
      (void)providers::write_provider_models_cache(db, client.agent.provider, list);
    });
  }

  std::optional<std::string> wished = client.agent.model ? client.agent.model : client.provider.model;
  if (wished) {
    auto choice = choose_model_request(answer, session, *wished);
    if (auto* send = std::get_if<OptionSend>(&choice)) {
      auto refusal = fmt::format("{} refused model {}", label, *wished);
      if (auto r = co_await send_session_option(client, *send, refusal); !r) co_return r;
    } else if (std::holds_alternative<OptionNotOffered>(choice)) {
      turn::post_turn_note(client.reply, fmt::format("{} does not offer model {}; using its default", label, *wished));
    } else if (std::holds_alternative<OptionNotSelectable>(choice) && !resumed) {
      turn::post_turn_note(client.reply, fmt::format("{} does not let Pellakin pick a model; using its default", label));
    }
  }

  if (client.agent.effort) {
    auto choice = choose_effort_request(answer, session, *client.agent.effort);
    if (auto* send = std::get_if<OptionSend>(&choice)) {
      auto refusal = fmt::format("{} refused effort {}", label, *client.agent.effort);
      if (auto r = co_await send_session_option(client, *send, refusal); !r) co_return r;
    }
  }

  std::optional<OptionChoice> mode_choice;
  if (const Json* option = find_config_option(answer, "mode")) {
    std::vector<std::string> offered;
    for (auto& c : config_option_choices(*option)) offered.push_back(c.value);
    if (auto mode = choose_mode(offered, str(*option, "currentValue"), client.agent.access)) {
      mode_choice = set_config_option_request(session, *option, *mode);
    }
  } else if (answer.is_object() && answer.contains("modes") && answer["modes"].is_object()) {
    const Json& modes = answer["modes"];
    std::vector<std::string> offered;
    if (auto available = modes.find("availableModes"); available != modes.end() && available->is_array()) {
      for (const auto& m : *available) {
        if (auto id = json::json_id_str(m)) offered.emplace_back(*id);
      }
    }
    auto current = str(modes, "currentModeId");
    if (auto mode = choose_mode(offered, current, client.agent.access); mode && mode != current) {
      Json params = Json::object();
      params["sessionId"] = session;
      params["modeId"] = *mode;
      mode_choice = OptionSend{"session/set_mode", std::move(params)};
    }
  }
  if (mode_choice) {
    if (auto* send = std::get_if<OptionSend>(&*mode_choice)) {
      auto refusal = fmt::format("{} refused to change mode", label);
      if (auto r = co_await send_session_option(client, *send, refusal); !r) co_return r;
    }
  }
  co_return AcpResult<void>{};
}

}  // namespace pellakin::acp
