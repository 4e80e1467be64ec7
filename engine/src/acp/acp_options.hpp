#pragma once
// What an agent offers in its session answer (models, effort levels, modes, configuration
// options), choosing among it for the agent record, and the attachment blocks of the prompt.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "engine/src/acp/acp_client.hpp"
#include "engine/src/providers/model_cache.hpp"

namespace pellakin::acp {

struct ConfigChoice {
  std::string value;
  std::string name;
  bool operator==(const ConfigChoice&) const = default;
};

struct OptionSend {
  std::string method;
  Json params;
};
struct OptionAlreadySet {};
struct OptionNotOffered {};
struct OptionNotSelectable {};
using OptionChoice = std::variant<OptionSend, OptionAlreadySet, OptionNotOffered, OptionNotSelectable>;

// The first "configOptions" element whose "category", or else "id", equals the name.
const Json* find_config_option(const Json& answer, std::string_view name);
// Its choices in document order, groups flattened in place.
std::vector<ConfigChoice> config_option_choices(const Json& option);
OptionChoice set_config_option_request(std::string_view session_id, const Json& option, std::string_view value);
OptionChoice choose_model_request(const Json& answer, std::string_view session_id, std::string_view wished);
OptionChoice choose_effort_request(const Json& answer, std::string_view session_id, std::string_view wished);
// The mode to switch to for the access mode, or none.
std::optional<std::string> choose_mode(const std::vector<std::string>& offered, const std::optional<std::string>& current,
                                       std::string_view access);

// The catalogue entries the session answer describes (invalid ids dropped).
std::vector<providers::Listed> session_model_list(const Json& answer);

// True only for a boolean true at /agentCapabilities/promptCapabilities/<name>.
bool prompt_capability(const Json& init, std::string_view name);

struct AttachmentFile {
  std::string path;
  std::string mime;
  std::string kind;  // "image" or another kind
  int64_t size = 0;
};
inline constexpr int64_t image_size_limit = 5 * 1024 * 1024;
inline constexpr int64_t text_size_limit = 256 * 1024;
// Reads the files (blocking); too large, unreadable, unknown images and non-UTF-8 texts are left
// out.
std::vector<Json> build_attachment_blocks(const std::vector<AttachmentFile>& files, bool images, bool embedded);
// Letters, digits and "/-_.~" stay; every other byte becomes %XX.
std::string percent_encode_path(std::string_view path);

// Caches the model list, then sets the model, effort and mode; refusals become notes. Fails
// only when a request fails otherwise than by the agent's own error.
rt::Task<AcpResult<void>> apply_session_options(AcpClient& client, const Json& answer, bool resumed);

}  // namespace pellakin::acp
