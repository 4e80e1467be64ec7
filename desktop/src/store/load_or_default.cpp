#include "desktop/src/store/load_or_default.hpp"

#include "base/json/json_fields.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/log/log.hpp"

namespace pellakin::desktop {

std::optional<Json> load_json_or_move_aside(const std::filesystem::path& path,
                                            const std::function<Status(const Json&)>& check,
                                            std::string* moved_bytes) {
  auto text = fs::read_regular_file(path);
  if (text && !*text) return std::nullopt;  // absent: the defaults, nothing to keep
  Status valid = text ? Status{} : Status(std::unexpected(text.error()));
  if (valid && !text::is_valid_utf8(**text)) valid = fail("not valid UTF-8");
  if (valid) {
    auto parsed = json::fields::parse_text(**text);
    valid = parsed ? check(*parsed) : Status(std::unexpected(parsed.error()));
    if (valid) return std::move(*parsed);
  }
  // Whatever could not be read is kept beside the file, so that the next save loses nothing.
  log::warn(log::kStore, "{} is unreadable ({}); moved aside", path.string(), valid.error());
  auto bad = path;
  bad.replace_extension(".json.bad");
  std::error_code ec;
  std::filesystem::rename(path, bad, ec);
  if (!ec && text && moved_bytes) *moved_bytes = std::move(**text);
  return std::nullopt;
}

}  // namespace pellakin::desktop
