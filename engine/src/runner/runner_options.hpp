#pragma once
// The runner's command line: `pellakin runner --data-dir PATH --vault-service NAME`, and the
// first line the app sends on standard input.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.hpp"

namespace pellakin::runner {

struct RunnerOptions {
  std::string data_dir;  // absolute
  std::string vault_service;
  bool help = false;  // -h or --help: the usage is the answer, nothing else is read
};

// The three-line usage text.
std::string runner_usage();

// The options, or the whole text for standard error (usage included where it belongs).
std::variant<RunnerOptions, std::string> parse_runner_options(const std::vector<std::string>& args);

// What the config line gives the runner.
struct RunnerConfig {
  std::string service_url;  // the origin
  std::string runner_token;
  std::optional<std::string> kind;
  std::optional<std::string> device_name;
  bool keep_awake = false;
};

// A text member without control characters, its first 80 characters, trimmed; none when empty.
std::optional<std::string> clean_label_field(const Json* member);

// The config line read and checked, or the sentence of its bad_config line.
std::variant<RunnerConfig, std::string> read_config_line(std::string_view line);

}  // namespace pellakin::runner
