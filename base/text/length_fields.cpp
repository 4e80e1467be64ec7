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

std::string length_fields(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) append_length_field(out, f);
  return out;
}

std::optional<std::vector<std::string>> length_fields_of(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    auto field = take_length_field(bytes);
    if (!field) return std::nullopt;
    out.push_back(std::move(*field));
  }
  return out;
}

}  // namespace pellakin::text
