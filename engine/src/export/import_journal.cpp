#include "engine/src/export/import_journal.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"

namespace pellakin::xfer {
namespace {

Result<int64_t> read_at(const Json& v) {
  if (v.is_number_integer() &&
      !(v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    return v.get<int64_t>();
  }
  return fail(json::invalid_type(v, "i64"));
}

Result<std::vector<std::string>> read_items(const Json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return fail(json::invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

Result<Journal> parse_journal(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  Journal j;
  if (v->is_array()) {
    if (v->size() != 2) return failf("invalid length {}, expected struct Journal with 2 elements", v->size());
    auto at = read_at((*v)[0]);
    if (!at) return std::unexpected(at.error());
    auto items = read_items((*v)[1]);
    if (!items) return std::unexpected(items.error());
    return Journal{*at, std::move(*items)};
  }
  if (!v->is_object()) return fail(json::invalid_type(*v, "struct Journal"));
  // The strict reader already refused a repeated key.
  auto at_it = v->find("at");
  auto items_it = v->find("items");
  if (at_it == v->end()) return fail("missing field `at`");
  if (items_it == v->end()) return fail("missing field `items`");
  auto at = read_at(*at_it);
  if (!at) return std::unexpected(at.error());
  auto items = read_items(*items_it);
  if (!items) return std::unexpected(items.error());
  return Journal{*at, std::move(*items)};
}

std::string write_journal(const Journal& journal) {
  Json o = Json::object();
  o["at"] = journal.at;
  o["items"] = journal.items;
  return json::write(o);
}

}  // namespace pellakin::xfer
