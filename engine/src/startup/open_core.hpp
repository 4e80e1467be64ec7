#pragma once
// Turning a data folder into a ready engine state: folder and file permissions, leftovers of an
// earlier run, a staged import, the database, the repair of unfinished work, the registries, and
// one run queue per agent. Called once per process after the host has locked the folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::startup {

struct OpenOptions {
  // The run cap the host settled (0: none).
  uint64_t run_cap = 0;
  // The secret store chosen at start-up; none gives a store that is not available.
  std::shared_ptr<core::SecretStore> vault;
  // Starts the run loop of one agent (see core::Core::run_queue_starter).
  std::function<void(core::Core&, std::string_view agent_id, std::optional<bool> queued)> run_queue_starter;
};

Result<core::CorePtr> open_core(const std::filesystem::path& data_dir, core::EventSink event_sink, OpenOptions options = {});

// Parts of the opening, also used on their own.
void new_computer_state(core::ComputerState& state, const std::filesystem::path& data_dir);
// The engine's one computer backend, made from the state's folder, tools, pins and stop counter.
std::shared_ptr<computer::ComputerBackend> new_real_computer(core::ComputerState& state);
void seed_computer_agents(core::ComputerState& state, const std::vector<std::string>& agent_ids);

}  // namespace pellakin::startup
