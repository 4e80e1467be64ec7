#include "engine/src/agent_record/field_checks.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::agent {

Result<std::optional<std::string>> parse_effort(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::optional<std::string>();
  for (auto word : kEffortWords) {
    if (word == trimmed) return std::optional<std::string>(std::string(word));
  }
  return fail("Invalid effort");
}

Status check_agent_name(std::string_view name) {
  std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return fail("name must not be blank");
  if (text::char_count(trimmed) > kAgentNameMaxChars) return failf("name is longer than {} characters", kAgentNameMaxChars);
  if (text::holds_control_or_line_break(trimmed)) return fail("name must not contain control characters or line breaks");
  return {};
}

std::string agent_name_with(std::string_view name, std::string_view suffix) {
  const std::size_t room = kAgentNameMaxChars - std::min(text::char_count(suffix), kAgentNameMaxChars);
  const std::string flat = text::controls_as_spaces(name);
  std::string out(text::trim(text::first_chars(text::trim(flat), room)));
  out += suffix;
  return out;
}

Status check_access(std::string_view access) {
  for (auto word : kAccessWords) {
    if (word == access) return {};
  }
  return fail("unknown access");
}

Status check_collab(std::string_view provider, std::optional<bool> collab) {
  if (collab.value_or(false) && provider != "claude") return fail("collab is only available for claude agents");
  return {};
}

Result<BackupInput> read_backup_input(const Json& value) {
  if (value.is_array()) {
    std::vector<std::string> names;
    bool all_text = true;
    for (const auto& item : value) {
      if (!item.is_string()) {
        all_text = false;
        break;
      }
      names.push_back(item.get<std::string>());
    }
    if (all_text) return BackupInput(std::move(names));
  }
  if (auto record = read_backup_models(value)) return BackupInput(std::move(*record));
  return fail("data did not match any variant of untagged enum BackupInput");
}

Result<std::optional<BackupModels>> normalize_backup_models(const BackupInput& input, std::string_view provider) {
  BackupModels out;
  std::vector<ModelChoice> pairs;
  const bool from_names = std::holds_alternative<std::vector<std::string>>(input);
  if (from_names) {
    out.automatic = true;
    for (const auto& name : std::get<std::vector<std::string>>(input)) pairs.push_back({std::string(provider), name});
  } else {
    const auto& record = std::get<BackupModels>(input);
    out.automatic = record.automatic;
    pairs = record.order;
  }
  for (const auto& pair : pairs) {
    ModelChoice c{std::string(text::trim(pair.provider)), rt::redact_secrets(text::trim(pair.model))};
    if (c.provider.empty() || c.model.empty() || models_contains_choice(c, out.order)) continue;
    out.order.push_back(std::move(c));
  }
  if (out.order.size() > 8) return fail("Too many backup models");
  if (from_names && out.order.empty()) return std::optional<BackupModels>();
  return std::optional<BackupModels>(std::move(out));
}

std::optional<std::string> clean_optional_text(const std::optional<std::string>& text) {
  if (!text || text::trim(*text).empty()) return std::nullopt;
  return rt::redact_secrets(*text);
}

sqlite::Result<bool> section_exists(sqlite::Database& db, int64_t section_id) {
  auto found = db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM sections WHERE id = ?1)", section_id);
  if (!found) return std::unexpected(found.error());
  return found->value_or(0) != 0;
}

std::optional<EngineSlot> engine_choice_slot(const EngineChoice& choice, std::string_view provider) {
  if (provider == "claude") return choice.claude;
  if (provider == "codex") return choice.codex;
  return std::nullopt;
}

}  // namespace pellakin::agent
