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

// A name safe as one file name: secrets masked, the last path piece, no control characters,
// trimmed, "file" when nothing is left, at most 200 bytes and 120 characters (a short final
// extension kept).
std::string sanitize_attachment_name(std::string_view name);
// A path a run chose, as one sentence of the chat names it: each control character (a line feed
// included) as "?", at most 256 bytes (a deep folder's whole path fits), a longer one cut on a
// character and ending in "…".
std::string shown_path(std::string_view path);
// The name unchanged unless it holds a slash, a backslash or a control character, or is "." or
// ".."; such a name gets its clean form.
std::string escape_path_chars(std::string_view name);

// The `url` argument of the page-reading tool.
Result<std::string> url_argument(const Json* value);

// An 8-character id not yet in `existing` and never "f0000000".
std::string new_short_id(const std::vector<std::string>& existing);


}  // namespace pellakin::rt
