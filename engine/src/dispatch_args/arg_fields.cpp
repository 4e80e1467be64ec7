#include "engine/src/dispatch_args/arg_fields.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellakin::dispatch::arg_detail {
namespace {

template <class T>
void put(void* member, T value) {
  *static_cast<T*>(member) = std::move(value);
}

}  // namespace

void fill_member(const Args& a, const ArgSpec& spec, record::Kind kind, void* member) {
  using K = record::Kind;
  std::string_view name = spec.name;
  switch (kind) {
    case K::text: return put(member, a.text(name));
    case K::opt_text: return put(member, a.opt_text(name));
    case K::integer: return put(member, a.i64(name));
    case K::opt_integer: return put(member, a.opt_i64(name));
    case K::i32: return put(member, a.i32(name));
    case K::opt_u64: return put(member, a.opt_u64(name));
    case K::opt_real: return put(member, a.opt_f64(name));
    case K::flag: return put(member, spec.need == ArgNeed::optional ? a.opt_flag(name).value_or(false) : a.flag(name));
    case K::opt_flag: return put(member, a.opt_flag(name));
    case K::text_list:
      return put(member, spec.need == ArgNeed::optional ? a.opt_texts(name).value_or(std::vector<std::string>())
                                                        : a.texts(name));
    case K::opt_text_list: return put(member, a.opt_texts(name));
    case K::integer_list:
      return put(member,
                 spec.need == ArgNeed::optional ? a.opt_i64s(name).value_or(std::vector<int64_t>()) : a.i64s(name));
    case K::opt_integer_list: return put(member, a.opt_i64s(name));
    case K::opt_text_map: return put(member, a.opt_text_map(name));
    case K::json: {
      const Json* value = a.value(name);
      return put(member, value ? *value : Json());
    }
    case K::opt_json: return put(member, a.opt_value(name));
    default: return;  // arg_type_of keeps every other kind out of a list
  }
}

std::string record_refusal(const Args& args, std::string_view name, std::string_view reason) {
  return invalid_args(arg_key_name(name), args.command(), reason);
}

}  // namespace pellakin::dispatch::arg_detail
