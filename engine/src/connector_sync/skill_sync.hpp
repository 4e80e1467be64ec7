#pragma once
// The skills the service gives its agents, brought down: each written as a SKILL.md, installed
// into the library as "cv-NAME", recorded in connector_skills and chosen for its agent.
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::connector {

// The text of SKILL.md for the local name: the description's white space runs made one space,
// written as a JSON string; the body trimmed.
std::string synced_skill_text(std::string_view local_name, std::string_view description, std::string_view body);

// Applies the answer of runtime/skills. Whether more is waiting: an element that said so, or an
// agent whose work failed part way (its cursor stays, so the service sends it again). Takes the
// database lock per statement, never during file work. A database error finding an agent or
// storing a cursor ends the call with its text.
Result<bool> sync_skills(core::Core& core, const Json& answer);

}  // namespace pellakin::connector
