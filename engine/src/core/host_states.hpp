#pragma once
// Parts of the engine state that belong to the platform commands, computer use and the voice
// assistant, in the form the opening builds them; their subsystems add to them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/process/process.hpp"
#include "engine/src/core/locked.hpp"

namespace pellakin::core {

// The keep-awake hold: the program and, while it runs, its child.
struct KeepAwake {
  std::string home;
  std::string program = "caffeinate";
  Locked<std::optional<process::Child>> child;
};

// Accepted digests of the computer-use helper program for one processor.
struct HelperPin {
  std::string arch;
  std::vector<std::string> helper_digests;
  std::vector<std::string> assist_digests;
};

struct MacToolPaths {
  std::string screencapture = "/usr/sbin/screencapture";
  std::string sips = "/usr/bin/sips";
  std::string open = "/usr/bin/open";
};

struct ComputerState {
  std::filesystem::path computer_dir;
  std::optional<std::filesystem::path> bundle_binaries;
  std::optional<HelperPin> helper_pin;
  MacToolPaths tools;
  std::string decision_endpoint;
  // Agents whose computer use is switched on, and their running task, kept from the events.
  Locked<std::set<std::string>> agents;
  Locked<std::map<std::string, int64_t>> active_tasks;
};

struct VoiceState {
  std::string speech_program = "/usr/bin/say";
};

}  // namespace pellakin::core
