#include "base/text/length_fields.hpp"

#include <fmt/format.h>

#include "base/text/whole_integer.hpp"

namespace pellakin::text {

void append_length_field(std::string& out, std::string_view field) {
  fmt::format_to(std::back_inserter(out), "{}:", field.size());
  out.append(field);
}

std::optional<std::string> take_length_field(std::string_view& bytes) {
  const auto colon = bytes.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto size = parse_digits<std::size_t>(bytes.substr(0, colon));
  if (!size || bytes.size() - colon - 1 < *size) return std::nullopt;
  std::string field(bytes.substr(colon + 1, *size));
  bytes.remove_prefix(colon + 1 + *size);
  return field;
}

}  // namespace pellakin::text
