#include "base/record/record_fields.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json/member_writer.hpp"
#include "base/sqlite/row_values.hpp"

namespace pellakin::record::detail {
namespace {

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

template <class T>
const T& as(const void* value) {
  return *static_cast<const T*>(value);
}

template <class T>
sqlite::Result<void> store(sqlite::Result<T> read, void* value) {
  if (!read) return std::unexpected(read.error());
  *static_cast<T*>(value) = std::move(*read);
  return {};
}

}  // namespace

Json empty_object(std::size_t members) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

void put_value(Json& object, std::string_view key, Json value) { object[std::string(key)] = std::move(value); }

void put(Json& object, std::string_view key, Kind kind, const void* value) {
  Json& slot = object[std::string(key)];
  switch (kind) {
    case Kind::text: slot = as<std::string>(value); return;
    case Kind::opt_text: {
      const auto& v = as<std::optional<std::string>>(value);
      slot = v ? Json(*v) : Json(nullptr);
      return;
    }
    case Kind::integer: slot = as<int64_t>(value); return;
    case Kind::opt_integer: {
      const auto& v = as<std::optional<int64_t>>(value);
      slot = v ? Json(*v) : Json(nullptr);
      return;
    }
    case Kind::u32: slot = as<uint32_t>(value); return;
    case Kind::opt_u32: {
      const auto& v = as<std::optional<uint32_t>>(value);
      slot = v ? Json(*v) : Json(nullptr);
      return;
    }
    case Kind::u64: slot = as<uint64_t>(value); return;
    case Kind::opt_u64: {
      const auto& v = as<std::optional<uint64_t>>(value);
      slot = v ? Json(*v) : Json(nullptr);
      return;
    }
    case Kind::flag: slot = as<bool>(value); return;
    case Kind::real: slot = finite_or_null(as<double>(value)); return;
    case Kind::opt_real: {
      const auto& v = as<std::optional<double>>(value);
      slot = v ? finite_or_null(*v) : Json(nullptr);
      return;
    }
    case Kind::text_list: {
      Json list = Json::array();
      for (const auto& s : as<std::vector<std::string>>(value)) list.push_back(s);
      slot = std::move(list);
      return;
    }
    case Kind::i32: slot = as<int32_t>(value); return;
    case Kind::opt_flag: {
      const auto& v = as<std::optional<bool>>(value);
      slot = v ? Json(*v) : Json(nullptr);
      return;
    }
    case Kind::opt_text_list: {
      const auto& v = as<std::optional<std::vector<std::string>>>(value);
      slot = v ? Json(*v) : Json(nullptr);
      return;
    }
    case Kind::integer_list: slot = Json(as<std::vector<int64_t>>(value)); return;
    case Kind::opt_integer_list: {
      const auto& v = as<std::optional<std::vector<int64_t>>>(value);
      slot = v ? Json(*v) : Json(nullptr);
      return;
    }
    case Kind::opt_text_map: {
      const auto& v = as<std::optional<std::map<std::string, std::string>>>(value);
      slot = v ? Json(*v) : Json(nullptr);
      return;
    }
    case Kind::json: slot = as<Json>(value); return;
    case Kind::opt_json: {
      const auto& v = as<std::optional<Json>>(value);
      slot = v ? *v : Json(nullptr);
      return;
    }
    case Kind::computed:
    case Kind::own: return;
  }
}

void copy(Kind kind, const void* from, void* to) {
  auto assign = [&]<class T>(T*) { *static_cast<T*>(to) = as<T>(from); };
  switch (kind) {
    case Kind::text: return assign(static_cast<std::string*>(nullptr));
    case Kind::opt_text: return assign(static_cast<std::optional<std::string>*>(nullptr));
    case Kind::integer: return assign(static_cast<int64_t*>(nullptr));
    case Kind::opt_integer: return assign(static_cast<std::optional<int64_t>*>(nullptr));
    case Kind::u32: return assign(static_cast<uint32_t*>(nullptr));
    case Kind::opt_u32: return assign(static_cast<std::optional<uint32_t>*>(nullptr));
    case Kind::u64: return assign(static_cast<uint64_t*>(nullptr));
    case Kind::opt_u64: return assign(static_cast<std::optional<uint64_t>*>(nullptr));
    case Kind::flag: return assign(static_cast<bool*>(nullptr));
    case Kind::real: return assign(static_cast<double*>(nullptr));
    case Kind::opt_real: return assign(static_cast<std::optional<double>*>(nullptr));
    case Kind::text_list: return assign(static_cast<std::vector<std::string>*>(nullptr));
    case Kind::i32: return assign(static_cast<int32_t*>(nullptr));
    case Kind::opt_flag: return assign(static_cast<std::optional<bool>*>(nullptr));
    case Kind::opt_text_list: return assign(static_cast<std::optional<std::vector<std::string>>*>(nullptr));
    case Kind::integer_list: return assign(static_cast<std::vector<int64_t>*>(nullptr));
    case Kind::opt_integer_list: return assign(static_cast<std::optional<std::vector<int64_t>>*>(nullptr));
    case Kind::opt_text_map: return assign(static_cast<std::optional<std::map<std::string, std::string>>*>(nullptr));
    case Kind::json: return assign(static_cast<Json*>(nullptr));
    case Kind::opt_json: return assign(static_cast<std::optional<Json>*>(nullptr));
    case Kind::computed:
    case Kind::own: return;
  }
}

bool absent(Kind kind, const void* value) {
  switch (kind) {
    case Kind::opt_text: return !as<std::optional<std::string>>(value);
    case Kind::opt_integer: return !as<std::optional<int64_t>>(value);
    case Kind::opt_u32: return !as<std::optional<uint32_t>>(value);
    case Kind::opt_u64: return !as<std::optional<uint64_t>>(value);
    case Kind::opt_real: return !as<std::optional<double>>(value);
    case Kind::opt_flag: return !as<std::optional<bool>>(value);
    case Kind::opt_text_list: return !as<std::optional<std::vector<std::string>>>(value);
    case Kind::opt_integer_list: return !as<std::optional<std::vector<int64_t>>>(value);
    case Kind::opt_text_map: return !as<std::optional<std::map<std::string, std::string>>>(value);
    case Kind::json: return as<Json>(value).is_null();
    case Kind::opt_json: return !as<std::optional<Json>>(value);
    default: break;  // the kinds that always hold a value
  }
  return false;
}

void write_value(json::MemberWriter& out, std::string_view key, const Json& value) { out.value(key, value); }
void write_raw(json::MemberWriter& out, std::string_view key, std::string_view written) { out.raw(key, written); }

void write(json::MemberWriter& out, std::string_view key, Kind kind, const void* value) {
  switch (kind) {
    case Kind::text: out.text(key, as<std::string>(value)); return;
    case Kind::opt_text: out.opt_text(key, as<std::optional<std::string>>(value)); return;
    case Kind::integer: out.integer(key, as<int64_t>(value)); return;
    case Kind::opt_integer: out.opt_integer(key, as<std::optional<int64_t>>(value)); return;
    case Kind::u32: out.integer(key, as<uint32_t>(value)); return;
    case Kind::opt_u32: {
      const auto& v = as<std::optional<uint32_t>>(value);
      if (v) out.integer(key, *v);
      else out.value(key, Json(nullptr));
      return;
    }
    case Kind::u64: out.value(key, Json(as<uint64_t>(value))); return;
    case Kind::opt_u64: {
      const auto& v = as<std::optional<uint64_t>>(value);
      out.value(key, v ? Json(*v) : Json(nullptr));
      return;
    }
    case Kind::flag: out.flag(key, as<bool>(value)); return;
    case Kind::real: out.number(key, as<double>(value)); return;
    case Kind::opt_real: {
      const auto& v = as<std::optional<double>>(value);
      if (v) out.number(key, *v);
      else out.value(key, Json(nullptr));
      return;
    }
    case Kind::text_list: out.text_array(key, as<std::vector<std::string>>(value)); return;
    case Kind::json: out.value(key, as<Json>(value)); return;
    case Kind::i32:
    case Kind::opt_flag:
    case Kind::opt_text_list:
    case Kind::integer_list:
    case Kind::opt_integer_list:
    case Kind::opt_text_map:
    case Kind::opt_json: {
      Json object = Json::object();
      put(object, key, kind, value);
      out.value(key, object.begin().value());
      return;
    }
    case Kind::computed:
    case Kind::own: return;
  }
}

sqlite::Result<void> read(const sqlite::Statement& row, int column, Kind kind, void* value) {
  namespace r = sqlite::row;
  switch (kind) {
    case Kind::text: return store(r::text(row, column), value);
    case Kind::opt_text: return store(r::opt_text(row, column), value);
    case Kind::integer: return store(r::integer(row, column), value);
    case Kind::opt_integer: return store(r::opt_integer(row, column), value);
    case Kind::flag: return store(r::flag(row, column), value);
    case Kind::real: return store(r::real(row, column), value);
    case Kind::opt_real: return store(r::opt_real(row, column), value);
    case Kind::json: {
      auto text = r::opt_text(row, column);
      if (!text) return std::unexpected(text.error());
      Json parsed = nullptr;
      if (*text) {
        if (auto p = json::parse(**text)) parsed = std::move(*p);
      }
      *static_cast<Json*>(value) = std::move(parsed);
      return {};
    }
    case Kind::i32:
    case Kind::u32:
    case Kind::opt_u32:
    case Kind::u64:
    case Kind::opt_u64:
    case Kind::opt_flag:
    case Kind::text_list:
    case Kind::opt_text_list:
    case Kind::integer_list:
    case Kind::opt_integer_list:
    case Kind::opt_text_map:
    case Kind::opt_json:
    case Kind::computed:
    case Kind::own: break;
  }
  return {};
}

namespace {

Status read_i32(const Json& v, int32_t& out) {
  int64_t n = 0;
  if (auto r = json::fields::read_i64(v, n); !r) return r;
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
    return fail(json::invalid_value(v, "i32"));
  out = static_cast<int32_t>(n);
  return {};
}

Status read_integer_list(const Json& v, std::vector<int64_t>& out) {
  return json::fields::read_list(v, out, [](const Json& e, int64_t& n) { return json::fields::read_i64(e, n); });
}

Status read_text_map(const Json& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  std::map<std::string, std::string> entries;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (auto r = json::fields::read_text(it.value(), entries[it.key()]); !r) return r;
  }
  out = std::move(entries);
  return {};
}

// null is none, anything else by the reader of the value.
template <class T>
json::fields::StructReader::ReadValue or_none(void* value, Status (*read)(const Json&, T&)) {
  return [value, read](const Json& v) -> Status {
    auto& out = *static_cast<std::optional<T>*>(value);
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T read_value{};
    if (auto r = read(v, read_value); !r) return r;
    out = std::move(read_value);
    return {};
  };
}

bool has_value_of_its_own(Kind kind) {
  switch (kind) {
    case Kind::text:
    case Kind::integer:
    case Kind::i32:
    case Kind::u32:
    case Kind::u64:
    case Kind::flag:
    case Kind::real:
    case Kind::text_list:
    case Kind::integer_list: return true;
    default: return false;
  }
}

json::fields::StructReader::ReadValue value_reader(Kind kind, void* value);

}  // namespace

json::fields::StructReader::ReadValue json_value_reader(Kind kind, void* value, Nulls nulls) {
  auto read = value_reader(kind, value);
  if (nulls == Nulls::refused || !has_value_of_its_own(kind)) return read;
  return [read = std::move(read)](const Json& v) -> Status { return v.is_null() ? Status{} : read(v); };
}

namespace {

json::fields::StructReader::ReadValue value_reader(Kind kind, void* value) {
  namespace f = json::fields;
  switch (kind) {
    case Kind::text: return [value](const Json& v) { return f::read_text(v, *static_cast<std::string*>(value)); };
    case Kind::opt_text:
      return [value](const Json& v) { return f::read_opt_text(v, *static_cast<std::optional<std::string>*>(value)); };
    case Kind::integer: return [value](const Json& v) { return f::read_i64(v, *static_cast<int64_t*>(value)); };
    case Kind::opt_integer:
      return [value](const Json& v) { return f::read_opt_i64(v, *static_cast<std::optional<int64_t>*>(value)); };
    case Kind::u32: return [value](const Json& v) { return f::read_u32(v, *static_cast<uint32_t*>(value)); };
    case Kind::opt_u32:
      return [value](const Json& v) { return f::read_opt_u32(v, *static_cast<std::optional<uint32_t>*>(value)); };
    case Kind::u64: return [value](const Json& v) { return f::read_u64(v, *static_cast<uint64_t*>(value)); };
    case Kind::opt_u64:
      return [value](const Json& v) { return f::read_opt_u64(v, *static_cast<std::optional<uint64_t>*>(value)); };
    case Kind::flag: return [value](const Json& v) { return f::read_bool(v, *static_cast<bool*>(value)); };
    case Kind::real:
      return [value](const Json& v) -> Status {
        std::optional<double> n;
        if (auto r = f::read_opt_f64(v, n); !r) return r;
        if (!n) return fail(json::invalid_type(v, "f64"));
        *static_cast<double*>(value) = *n;
        return {};
      };
    case Kind::opt_real:
      return [value](const Json& v) { return f::read_opt_f64(v, *static_cast<std::optional<double>*>(value)); };
    case Kind::text_list:
      return [value](const Json& v) { return f::read_text_list(v, *static_cast<std::vector<std::string>*>(value)); };
    case Kind::json:
      return [value](const Json& v) -> Status {
        *static_cast<Json*>(value) = v;
        return {};
      };
    case Kind::i32: return [value](const Json& v) { return read_i32(v, *static_cast<int32_t*>(value)); };
    case Kind::opt_flag:
      return [value](const Json& v) { return f::read_opt_bool(v, *static_cast<std::optional<bool>*>(value)); };
    case Kind::opt_text_list: return or_none<std::vector<std::string>>(value, &f::read_text_list);
    case Kind::integer_list:
      return [value](const Json& v) { return read_integer_list(v, *static_cast<std::vector<int64_t>*>(value)); };
    case Kind::opt_integer_list: return or_none<std::vector<int64_t>>(value, &read_integer_list);
    case Kind::opt_text_map: return or_none<std::map<std::string, std::string>>(value, &read_text_map);
    case Kind::opt_json:
      return [value](const Json& v) -> Status {
        auto& out = *static_cast<std::optional<Json>*>(value);
        if (v.is_null()) out.reset();
        else out = v;
        return {};
      };
    case Kind::computed:
    case Kind::own: break;
  }
  return [](const Json&) -> Status { return {}; };
}

}  // namespace

}  // namespace pellakin::record::detail
