#include "desktop/src/runner/secret_redaction.hpp"

#include <cctype>

namespace pellakin::desktop::runner {

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 10))
      out.replace(at, secret.size(), "[redacted]");
  }
  // A bearer value of a token not known here.
  for (std::size_t at = 0; at < out.size();) {
    std::size_t hit = std::string::npos;
    for (std::size_t i = at; i + 7 <= out.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(out[i])) == 'b' &&
          std::equal(out.begin() + i, out.begin() + i + 7, "bearer ",
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
        hit = i;
        break;
      }
    }
    if (hit == std::string::npos) break;
    std::size_t start = hit + 7;
    std::size_t end = start;
    while (end < out.size() && !std::isspace(static_cast<unsigned char>(out[end])) && out[end] != '"' && out[end] != '\'')
      ++end;
    if (out.compare(start, end - start, "[redacted]") != 0 && end > start) out.replace(start, end - start, "[redacted]");
    at = start + 10;
  }
  return out;
}

}  // namespace pellakin::desktop::runner
