#pragma once
// Whether an agent is at work: its row says running, or one of its tasks runs.
#include <string_view>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::agent {

sqlite::Result<bool> agent_is_running(sqlite::Database& db, std::string_view agent_id);

}  // namespace pellakin::agent
