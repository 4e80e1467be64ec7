#pragma once
// The JSON type's members, and the reader and writer classes behind parse() and dump(), are
// compiled once, in base/json (json_instances.cpp); every other file that sees these
// declarations calls them instead of generating its own copies (the writer alone was generated
// again by about forty of the build's batches). json_instances.cpp is compiled with the build's
// own flags, sanitizers included.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace pellakin::json_instances {
using J = nlohmann::basic_json<nlohmann::ordered_map>;
namespace nd = nlohmann::detail;
// parse() of a std::string or of a std::string_view / const char*.
using StringInput = nd::iterator_input_adapter<std::string::const_iterator>;
using CharsInput = nd::iterator_input_adapter<const char*>;
}  // namespace pellakin::json_instances

extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class std::vector<pellakin::json_instances::J>;
extern template class nlohmann::detail::serializer<pellakin::json_instances::J>;
extern template class nlohmann::detail::json_sax_dom_parser<pellakin::json_instances::J>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<pellakin::json_instances::J>;
extern template class nlohmann::detail::lexer<pellakin::json_instances::J, pellakin::json_instances::StringInput>;
extern template class nlohmann::detail::lexer<pellakin::json_instances::J, pellakin::json_instances::CharsInput>;
extern template class nlohmann::detail::parser<pellakin::json_instances::J, pellakin::json_instances::StringInput>;
extern template class nlohmann::detail::parser<pellakin::json_instances::J, pellakin::json_instances::CharsInput>;
extern template class nlohmann::detail::iter_impl<const pellakin::json_instances::J>;
