#include "engine/src/runner/runner_options.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/option_words.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/connector/service_url.hpp"
#include "engine/src/platform/keychain.hpp"

namespace pellakin::runner {

std::string runner_usage() {
  return "usage: pellakin runner --data-dir PATH --vault-service NAME\n"
         "       then one line on standard input: "
         "{\"type\":\"config\",\"protocol\":1,\"url\":\"https://\u2026\",\"runner_token\":\"\u2026\"}\n"
         "       (docs/runner-sidecar-protocol.md)";
}

std::variant<RunnerOptions, std::string> parse_runner_options(const std::vector<std::string>& args) {
  std::optional<std::string> data_dir, service;
  for (std::size_t i = 0; i < args.size(); ++i) {
    OptionWord option = read_option_word(args, i);
    const std::string& name = option.name;
    if (option.help) return RunnerOptions{.help = true};
    if (name != "--data-dir" && name != "--vault-service") return fmt::format("Unknown option: {}\n{}", name, runner_usage());
    if (!option.value) return fmt::format("{} needs a value", name);
    std::string value = std::move(*option.value);
    if (name == "--data-dir") {
      if (value.empty() || !value.starts_with('/')) return std::string("--data-dir must be an absolute path");
      data_dir = value;
    } else {
      if (auto ok = platform::check_vault_service_name(value); !ok) return ok.error();
      service = value;
    }
  }
  if (!data_dir) return "--data-dir is required\n" + runner_usage();
  if (!service) return "--vault-service is required\n" + runner_usage();
  return RunnerOptions{*data_dir, *service};
}

std::optional<std::string> clean_label_field(const Json* member) {
  if (!member || !member->is_string()) return std::nullopt;
  const auto& raw = member->get_ref<const std::string&>();
  std::string kept;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < raw.size() && count < 80;) {
    std::size_t start = pos;
    char32_t c = text::next_code_point(raw, pos);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) continue;
    kept.append(raw, start, pos - start);
    ++count;
  }
  std::string out(text::trim(kept));
  if (out.empty()) return std::nullopt;
  return out;
}

std::variant<RunnerConfig, std::string> read_config_line(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::string("the first line is not JSON");
  const Json& v = *parsed;
  auto type = v.is_object() ? v.find("type") : v.end();
  if (!v.is_object() || type == v.end() || !type->is_string() || *type != "config") {
    return std::string("the first message must be of type config");
  }
  if (auto protocol = v.find("protocol"); protocol != v.end() && !protocol->is_null()) {
    if (!protocol->is_number_unsigned() || protocol->get<uint64_t>() != 1) return std::string("this engine speaks protocol 1 only");
  }
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    std::string t(text::trim(it->get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    return t;
  };
  auto url = text_member("url");
  auto token = text_member("runner_token");
  if (!url || !token) return std::string("config needs url and runner_token");
  auto checked = connector::normalize_service_url(*url, *token);
  if (auto* error = std::get_if<std::string>(&checked)) return "config: " + *error;
  auto& address = std::get<connector::ServiceAddress>(checked);
  RunnerConfig config;
  config.service_url = address.origin;
  config.runner_token = address.token;
  auto member = [&](const char* key) -> const Json* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  config.kind = clean_label_field(member("kind"));
  config.device_name = clean_label_field(member("device_name"));
  const Json* keep = member("keep_awake");
  config.keep_awake = keep && keep->is_boolean() && keep->get<bool>();
  return config;
}

}  // namespace pellakin::runner
