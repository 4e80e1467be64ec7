#pragma once
// The checks that creating, importing and updating agents share: effort and access words, the
// collaboration flag, backup models in their argument form, optional free texts, sections and
// the remembered model of a built-in program.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/model_choice.hpp"

namespace pellakin::agent {

inline constexpr std::string_view kEffortWords[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
inline constexpr std::string_view kAccessWords[] = {"readonly", "ask", "edit", "full"};

// Trimmed; blank is no effort; else one of the effort words exactly, or "Invalid effort".
Result<std::optional<std::string>> parse_effort(std::string_view text);
// Far above any name a person gives (a name is shown in every list, the sidebar and each
// mention), so a longer one is a mistake, refused before it is stored.
inline constexpr std::size_t kAgentNameMaxChars = 200;
// Of the trimmed name: "name must not be blank", "name is longer than 200 characters", or "name
// must not contain control characters or line breaks" (a name is shown on one line everywhere).
Status check_agent_name(std::string_view name);
// The trimmed name followed by a suffix the engine adds (" copy"), the name cut on a character
// boundary so that both fit in `kAgentNameMaxChars`. Control characters and line breaks become
// spaces: a name stored before they were refused, or one the service gives, still makes a name.
std::string agent_name_with(std::string_view name, std::string_view suffix);
// One of the access words exactly, or "unknown access".
Status check_access(std::string_view access);
// "collab is only available for claude agents" when the flag is true for another provider.
Status check_collab(std::string_view provider, std::optional<bool> collab);

// Backup models as commands take them: model names for the agent's provider, or the record.
using BackupInput = std::variant<std::vector<std::string>, BackupModels>;
Result<BackupInput> read_backup_input(const Json& value);
// Trimmed, redacted, blank and repeated pairs dropped, at most 8 ("Too many backup models").
// Names that keep nothing clear the backup models; a record stays a record.
Result<std::optional<BackupModels>> normalize_backup_models(const BackupInput& input, std::string_view provider);

// Absent or blank: absent; else the text as given (untrimmed) with secrets redacted.
std::optional<std::string> clean_optional_text(const std::optional<std::string>& text);

sqlite::Result<bool> section_exists(sqlite::Database& db, int64_t section_id);

// The remembered slot of "claude" or "codex"; none for every other provider.
std::optional<EngineSlot> engine_choice_slot(const EngineChoice& choice, std::string_view provider);

}  // namespace pellakin::agent
