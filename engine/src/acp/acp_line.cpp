#include "engine/src/acp/acp_line.hpp"

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"

namespace pellakin::acp {

AcpLine read_acp_line(std::string_view raw) {
  AcpLine line;
  auto parsed = json::parse(text::lossy_utf8(raw));
  if (!parsed) {
    line.too_deep = parsed.error().starts_with("recursion limit exceeded");
    return line;
  }
  if (parsed->is_object()) line.message = std::move(*parsed);
  return line;
}

}  // namespace pellakin::acp
