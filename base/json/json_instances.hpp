#pragma once
// The JSON types' members and their text parsers are compiled once, in base/json
// (json_instances.cpp); every other file that sees these declarations calls them instead of
// generating its own copies. The parsers cover the two inputs the code parses: text given as
// characters (string literals, `std::string_view`, `const char*`) and `std::string`.
// The header's string literals ("..."_json, "..."_json_pointer) are inline functions whose bodies
// make every file that sees them instantiate the whole text parser for nlohmann::json (about a
// second of compiling a file), used or not. The code builds values instead of using them, so here
// they are only declared: each body is turned into an uninstantiated template.
#ifndef INCLUDE_NLOHMANN_JSON_HPP_
#define _json(...) _json(__VA_ARGS__); template <class Unused> nlohmann::json unused_json_literal(Unused s, std::size_t n)
#define _json_pointer(...) \
  _json_pointer(__VA_ARGS__); template <class Unused> nlohmann::json::json_pointer unused_json_pointer_literal(Unused s, std::size_t n)
#include <nlohmann/json.hpp>
#undef _json
#undef _json_pointer
#endif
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

// The writer behind dump() and operator<< (which every test's value printing calls), with the
// number formatting under it.
#define PELLAKIN_JSON_WRITER_INSTANCES(how, Type) \
  how template class nlohmann::detail::serializer<pellakin::json_instances::Type>;

PELLAKIN_JSON_WRITER_INSTANCES(extern, Ordered)
PELLAKIN_JSON_WRITER_INSTANCES(extern, Plain)
