#pragma once
// The agent's JSON fields with the AGENT_COLUMNS column each is read from: the writers of
// agent_json.cpp and the row reader of agent_rows.cpp share them.
#include <cstddef>

#include "base/record/record_fields.hpp"
#include "engine/src/agent_record/agent.hpp"

namespace pellakin::agent {

inline constexpr std::size_t agent_field_count = 42;
extern const record::Field<Agent> agent_fields[agent_field_count];

}  // namespace pellakin::agent
