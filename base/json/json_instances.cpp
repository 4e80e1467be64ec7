#include "base/json/json_instances.hpp"

template class nlohmann::basic_json<nlohmann::ordered_map>;
