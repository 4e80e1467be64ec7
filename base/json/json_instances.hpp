#pragma once
// The JSON types' members and their text parsers are compiled once, in base/json
// (json_instances.cpp); every other file that sees these declarations calls them instead of
// generating its own copies. The parsers cover the two inputs the code parses: text given as
// characters (string literals, `std::string_view`, `const char*`) and `std::string`.
#include <nlohmann/json.hpp>
#include <string>

namespace pellakin::json_instances {
using Ordered = nlohmann::ordered_json;
using Plain = nlohmann::json;
using TextInput = nlohmann::detail::iterator_input_adapter<const char*>;
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
}  // namespace pellakin::json_instances

extern template class nlohmann::basic_json<nlohmann::ordered_map>;

#define PELLAKIN_JSON_PARSER_INSTANCES(how, Type)                                                              \
  how template class nlohmann::detail::lexer<pellakin::json_instances::Type, pellakin::json_instances::TextInput>; \
  how template class nlohmann::detail::lexer<pellakin::json_instances::Type,                                    \
                                             pellakin::json_instances::StringInput>;                            \
  how template class nlohmann::detail::parser<pellakin::json_instances::Type,                                   \
                                              pellakin::json_instances::TextInput>;                             \
  how template class nlohmann::detail::parser<pellakin::json_instances::Type,                                   \
                                              pellakin::json_instances::StringInput>;                           \
  how template class nlohmann::detail::json_sax_dom_parser<pellakin::json_instances::Type>;                     \
  how template class nlohmann::detail::json_sax_dom_callback_parser<pellakin::json_instances::Type>;

PELLAKIN_JSON_PARSER_INSTANCES(extern, Ordered)
PELLAKIN_JSON_PARSER_INSTANCES(extern, Plain)
