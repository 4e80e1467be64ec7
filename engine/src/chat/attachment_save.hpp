#pragma once
// Saving a copy of an attachment into the user's Downloads folder under a name not taken yet.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::chat {

// The stem and the extension (with its dot, or empty) of a saved copy's name: the stem ends at
// the last dot unless that dot starts the name; an empty name is "file".
std::pair<std::string, std::string> saved_name_parts(std::string_view name);

// The full path of the new file under $HOME/Downloads ("name", "name (1)", ... up to 999).
// "Unknown attachment", "Downloads folder not found", "Could not find a free file name", the
// database error or the file-system error. Never overwrites; a failed copy leaves no file.
Result<std::string> save_attachment(core::Core& core, int64_t attachment_id);

}  // namespace pellakin::chat
