#include "engine/src/approvals/outbound.hpp"

#include <nlohmann/json.hpp>

#include "base/regex/regex.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/paths.hpp"
#include "engine/src/rt/redact.hpp"
#include "base/text/split.hpp"

namespace pellakin::approvals {
namespace {

struct OutboundPatterns {
  Regex address = Regex::fixed(R"(\bhttps?://[^\s'"<>`|;)]+)", {.caseless = true, .ucp = true});
  Regex secret_word = Regex::fixed(R"((?i)(key|token|secret|passw|pwd|auth|credential|signature))", {.ucp = true});
};

const OutboundPatterns& outbound_patterns() {
  static const OutboundPatterns p;
  return p;
}

const std::string* string_value(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

bool looks_like_secret(std::string_view text) {
  return rt::token_form_pattern().is_match(text) || rt::bearer_pattern().is_match(text);
}

std::optional<std::string> check_url(std::string_view url) {
  const std::string secret(outbound_secret_refusal);
  if (looks_like_secret(url)) return secret;
  std::size_t scheme = url.find("://");
  std::string_view authority = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    std::size_t colon = user.find(':');
    if (colon != std::string_view::npos && colon + 1 < user.size()) return secret;
  }
  std::size_t question = url.find('?');
  if (question != std::string_view::npos) {
    std::string_view query = url.substr(question + 1);
    query = query.substr(0, query.find('#'));
    for (const auto& param : text::split(query, '&')) {
      std::size_t eq = param.find('=');
      if (eq == std::string::npos) continue;
      std::string_view name = std::string_view(param).substr(0, eq);
      std::size_t value_size = param.size() - eq - 1;
      std::string lower = text::ascii_lower(name);
      if (value_size >= 16 && !lower.starts_with("x-amz-") && !lower.starts_with("x-goog-") &&
          outbound_patterns().secret_word.is_match(name)) {
        return secret;
      }
    }
  }
  if (url.size() > 2000) return std::string(outbound_too_long_refusal);
  return std::nullopt;
}

bool uses_network_program(std::string_view command) {
  std::size_t pos = 0;
  std::size_t word_start = 0;
  auto is_network = [](std::string_view word) {
    std::string_view name = program_name(word);
    return name == "curl" || name == "wget" || name == "http" || name == "https" || name == "xh" ||
           name == "aria2c";
  };
  while (pos < command.size()) {
    std::size_t start = pos;
    char32_t c = text::next_code_point(command, pos);
    bool separator = text::is_unicode_space(c) || c == ';' || c == '|' || c == '&' || c == '(' || c == ')' ||
                     c == '$' || c == '`';
    if (separator) {
      if (is_network(command.substr(word_start, start - word_start))) return true;
      word_start = pos;
    }
  }
  return is_network(command.substr(word_start));
}

std::optional<std::string> outbound_refusal(std::string_view tool_name, const Json& tool_input) {
  if (!tool_input.is_object()) return std::nullopt;
  if (tool_name == "WebFetch") {
    const std::string* url = string_value(tool_input, "url");
    return url ? check_url(*url) : std::nullopt;
  }
  if (tool_name == "WebSearch") {
    const std::string* query = string_value(tool_input, "query");
    if (!query) return std::nullopt;
    if (looks_like_secret(*query)) return std::string(outbound_secret_refusal);
    if (query->size() > 1000) return std::string(outbound_too_long_refusal);
    return std::nullopt;
  }
  if (tool_name == "Bash") {
    const std::string* command = string_value(tool_input, "command");
    if (!command || !uses_network_program(*command)) return std::nullopt;
    for (const auto& m : outbound_patterns().address.find_all(*command)) {
      if (auto refusal = check_url(std::string_view(*command).substr(m.begin(), m.end() - m.begin()))) return refusal;
    }
  }
  return std::nullopt;
}

}  // namespace pellakin::approvals
