#pragma once
// The JSON type's members are compiled once, in base/json (json_instances.cpp); every other file
// that sees this declaration calls them instead of generating its own copies.
#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<nlohmann::ordered_map>;
