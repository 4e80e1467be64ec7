#pragma once
// The lines the application writes to its engine child and how it reads the engine's lines.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "desktop/src/runner/engine_snapshot.hpp"

namespace pellakin::desktop::runner {

struct RunnerConfig {
  std::string device_name;
  bool keep_awake = false;
  std::string runner_token;
  std::string url;  // trailing "/" removed by the writer
};

// The first line a child reads, line feed included.
std::string runner_config_line(const RunnerConfig& config);

enum class ControlLine { Pause, Resume, SetKeepAwakeOn, SetKeepAwakeOff, Status, Stop, StopComputer };
std::string engine_command_line(ControlLine line);

// Control characters become spaces, runs of white space one space (trimmed), at most n code
// points kept.
std::string clean_engine_text(std::string_view text, std::size_t n);
// A JSON string whose cleaned form is not empty.
std::optional<std::string> engine_text_field(const Json* value, std::size_t n);

// A status line's members; nothing when "state" is not a text.
std::optional<RunnerStatus> read_runner_status(const Json& line);

}  // namespace pellakin::desktop::runner
