#include "engine/src/dispatch_args/request_members.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::dispatch {

const Json* RequestMembers::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

std::string RequestMembers::wrong(std::string_view key, std::string_view reason) const {
  return invalid_args(key, op_, reason);
}

std::string RequestMembers::missing(std::string_view key) const { return wrong(key, missing_key(op_, key)); }

Result<std::string> RequestMembers::text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(missing(key));
  auto s = json_as_string(*v);
  if (!s) return fail(wrong(key, s.error()));
  return s;
}

Result<std::optional<std::string>> RequestMembers::opt_text(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  auto s = json_as_string(*v);
  if (!s) return fail(wrong(key, s.error()));
  return std::optional<std::string>(std::move(*s));
}

Result<int64_t> RequestMembers::i64(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(missing(key));
  auto n = json_as_i64(*v);
  if (!n) return fail(wrong(key, n.error()));
  return n;
}

Result<std::optional<int64_t>> RequestMembers::opt_i64(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<int64_t>();
  auto n = json_as_i64(*v);
  if (!n) return fail(wrong(key, n.error()));
  return std::optional<int64_t>(*n);
}

}  // namespace pellakin::dispatch
