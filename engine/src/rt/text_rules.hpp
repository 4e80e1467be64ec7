#pragma once
// Small shared rules about names, ids and argument texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::rt {

// A dotted host name (trimmed, lower-cased), or nothing: at most 253 characters, labels of 1 to
// 63 letters, digits or hyphens not beginning or ending with one, the last label holding a
// letter; a leading "*." is allowed.
std::optional<std::string> normalize_domain(std::string_view text);

// A name safe as one file name: secrets masked, the last path piece, no control characters,
// trimmed, "file" when nothing is left, at most 200 bytes and 120 characters (a short final
// extension kept).
std::string sanitize_attachment_name(std::string_view name);
// The name unchanged unless it holds a slash, a backslash or a control character, or is "." or
// ".."; such a name gets its clean form.
std::string escape_path_chars(std::string_view name);

// The `url` argument of the page-reading tool.
Result<std::string> url_argument(const Json* value);

// An 8-character id not yet in `existing` and never "f0000000".
std::string new_short_id(const std::vector<std::string>& existing);

// Which service host an engine data folder syncs with (read by the agent-program launcher).
void remember_service_host(const std::string& data_dir, std::string_view address_without_scheme);
std::optional<std::string> service_host_for(const std::string& data_dir);

}  // namespace pellakin::rt
