#include "desktop/src/voice/recordings.hpp"

#include "base/core/uuid_text.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::desktop::voice {

std::optional<std::string> recording_folder_names(std::filesystem::directory_iterator& listing) {
  const std::filesystem::directory_iterator end;
  std::error_code ec;
  for (; listing != end; listing.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    // Recovery and deletion act on these folders: a link named like one points elsewhere.
    auto status = listing->symlink_status(status_ec);
    if (status_ec || status.type() != std::filesystem::file_type::directory) continue;
    const std::string name = listing->path().filename().native();
    if (!text::is_valid_utf8(name) || !is_uuid_text(name)) continue;
    listing.increment(ec);
    if (ec) listing = end;
    return name;
  }
  listing = end;
  return std::nullopt;
}

}  // namespace pellakin::desktop::voice
