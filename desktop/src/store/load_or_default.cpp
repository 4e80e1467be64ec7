#include "desktop/src/store/load_or_default.hpp"

#include "base/json/json_fields.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/log/log.hpp"

namespace pellakin::desktop {

std::optional<Json> load_json_or_move_aside(const std::filesystem::path& path,
                                            const std::function<Status(const Json&)>& check) {
  auto text = fs::read_file(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  auto value = json::fields::parse_text(*text);
  Status valid = value ? check(*value) : Status(std::unexpected(value.error()));
  if (valid) return std::move(*value);
  log::warn(log::kStore, "{} is unreadable ({}); moved aside", path.string(), valid.error());
  auto bad = path;
  bad.replace_extension(".json.bad");
  std::error_code ec;
  std::filesystem::rename(path, bad, ec);
  return std::nullopt;
}

}  // namespace pellakin::desktop
