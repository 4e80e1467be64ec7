#include "base/json/json_instances.hpp"

template class nlohmann::basic_json<nlohmann::ordered_map>;

PELLAKIN_JSON_PARSER_INSTANCES(, Ordered)
PELLAKIN_JSON_PARSER_INSTANCES(, Plain)

PELLAKIN_JSON_WRITER_INSTANCES(, Ordered)
PELLAKIN_JSON_WRITER_INSTANCES(, Plain)
