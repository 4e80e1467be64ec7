#pragma once
// Taking kept-alive agent programs out of the engine's table and ending them.
#include <cstdint>
#include <optional>

#include "engine/src/core/run_registries.hpp"

namespace pellakin::turn {

// Removes the entry with that key and gives it; the caller holds the table's lock and ends the
// entry (core::kill_process_entry) after releasing it.
std::optional<core::WarmProcess> find_process_entry(std::multimap<core::WarmProcessKey, core::WarmProcess>& entries,
                                                    const core::WarmProcessKey& key);

// Ends the kept-alive programs of one thread, of any agent; other threads' programs keep running.
void stop_thread_processes(core::WarmProcessTable& table, int64_t thread_id);

}  // namespace pellakin::turn
