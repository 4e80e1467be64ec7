#include "base/json/json_instances.hpp"

template class nlohmann::basic_json<nlohmann::ordered_map>;
template class std::vector<pellakin::json_instances::J>;
template class nlohmann::detail::serializer<pellakin::json_instances::J>;
template class nlohmann::detail::json_sax_dom_parser<pellakin::json_instances::J>;
template class nlohmann::detail::json_sax_dom_callback_parser<pellakin::json_instances::J>;
template class nlohmann::detail::lexer<pellakin::json_instances::J, pellakin::json_instances::StringInput>;
template class nlohmann::detail::lexer<pellakin::json_instances::J, pellakin::json_instances::CharsInput>;
template class nlohmann::detail::parser<pellakin::json_instances::J, pellakin::json_instances::StringInput>;
template class nlohmann::detail::parser<pellakin::json_instances::J, pellakin::json_instances::CharsInput>;
template class nlohmann::detail::iter_impl<const pellakin::json_instances::J>;
