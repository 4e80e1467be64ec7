#include "engine/src/dispatch_args/declared_args.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/process/program_text.hpp"
#include "base/text/quoted_value.hpp"
#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::dispatch {

namespace {

// A text's check for what it becomes (TextUse), without copying it out.
Status check_use(TextUse use, const std::string& text) {
  if (use == TextUse::stored) return {};
  return use == TextUse::argument ? check_argument_text(text) : check_system_text(text);
}

// A map's entry that becomes an environment entry "KEY=value" (or a header, a file name): the key
// and the value are checked as the whole entry is used.
Status check_entry_use(TextUse use, const std::string& key, const std::string& value) {
  if (use == TextUse::stored) return {};
  if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
    return failf("{}: {}", text::quoted_value(key), kNulReason);
  const std::size_t entry = key.size() + 1 + value.size();
  if (use == TextUse::argument && entry > process::max_argument_bytes)
    return failf("{}: {}", text::quoted_value(key), program_argument_reason(entry));
  return {};
}

// The value's check without copying it out; the texts are those of the json_as_* readers.
Status check_text(const CompiledArg& arg, const Json& v) {
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  return check_use(arg.spec.use, v.get_ref<const std::string&>());
}

template <class T>
Status only_error(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

Status check_value(const CompiledArg& arg, const Json& v) {
  switch (arg.spec.type) {
    case ArgType::text: return check_text(arg, v);
    case ArgType::i64: return only_error(json_as_i64(v));
    case ArgType::i32: return only_error(json_as_i32(v));
    case ArgType::u64: return only_error(json_as_u64(v));
    case ArgType::f64: return only_error(json_as_f64(v));
    case ArgType::flag: return only_error(json_as_bool(v));
    case ArgType::texts: {
      if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
      for (const auto& e : v) {
        if (!e.is_string()) return fail(json::invalid_type(e, "a string"));
      }
      for (const auto& e : v)
        if (auto ok = check_use(arg.spec.use, e.get_ref<const std::string&>()); !ok) return ok;
      return {};
    }
    case ArgType::i64s: return only_error(json_as_i64s(v));
    case ArgType::text_map: {
      if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
      for (auto it = v.begin(); it != v.end(); ++it)
        if (!it.value().is_string()) return fail(json::invalid_type(it.value(), "a string"));
      for (auto it = v.begin(); it != v.end(); ++it)
        if (auto ok = check_entry_use(arg.spec.use, it.key(), it.value().get_ref<const std::string&>()); !ok) return ok;
      return {};
    }
    case ArgType::value: return arg.spec.reads_as ? arg.spec.reads_as(v) : Status{};
  }
  return {};
}

[[noreturn]] void misread(std::string_view command, std::string_view name, std::string_view why) {
  throw std::logic_error(fmt::format("command {} reads argument {}: {}", command, name, why));
}

}  // namespace

CompiledArgs compile_args(const CommandEntry& row) {
  CompiledArgs out{row.name, {}};
  const auto declared = row.declared();
  if (declared.size() > kMaxDeclaredArgs)
    throw std::logic_error(fmt::format("command {} declares more than {} arguments", out.command, kMaxDeclaredArgs));
  out.args.reserve(declared.size());
  for (const ArgSpec& a : declared) {
    if (a.use != TextUse::stored && a.type != ArgType::text && a.type != ArgType::texts && a.type != ArgType::text_map)
      throw std::logic_error(fmt::format("command {} declares a text use for {}, not a text", out.command, a.name));
    out.args.push_back({a, arg_key_name(a.name)});
  }
  return out;
}

Result<Args> Args::borrow(const CompiledArgs& spec, const Json& json) {
  Args a(spec, &json);
  if (auto ok = a.check(); !ok) return std::unexpected(std::move(ok.error()));
  return a;
}

Result<Args> Args::own(const CompiledArgs& spec, Json json) {
  Args a(spec, nullptr);
  a.owned_ = std::move(json);
  a.json_ = &a.owned_;
  if (auto ok = a.check(); !ok) return std::unexpected(std::move(ok.error()));
  return a;
}

Args Args::copy() const {
  Args c(*spec_, nullptr);
  c.owned_ = *json_;
  c.json_ = &c.owned_;
  (void)c.check();  // the same value passed once already
  return c;
}

// The members stay where they are when the owned value moves (its object lives on the heap);
// only the reference to the value itself follows it.
Args::Args(Args&& other) noexcept
    : spec_(other.spec_),
      owned_(std::move(other.owned_)),
      json_(other.json_ == &other.owned_ ? &owned_ : other.json_),
      at_(other.at_) {}

Status Args::check() {
  // An arguments value that is not an object counts as an object without members.
  const bool object = json_->is_object();
  for (std::size_t i = 0; i < spec_->args.size(); ++i) {
    const CompiledArg& arg = spec_->args[i];
    const Json* v = nullptr;
    if (object) {
      auto it = json_->find(arg.key);
      if (it != json_->end()) v = &*it;
    }
    if (arg.spec.need == ArgNeed::optional) {
      // A null record is no record, as a missing one; a bare value keeps its null for the body.
      if (!v || (v->is_null() && (arg.spec.type != ArgType::value || arg.spec.reads_as))) continue;
    } else if (!v) {
      return fail(invalid_args(arg.key, spec_->command, missing_key(spec_->command, arg.key)));
    }
    if (auto ok = check_value(arg, *v); !ok) return fail(invalid_args(arg.key, spec_->command, ok.error()));
    at_[i] = v;
  }
  return {};
}

std::string_view Args::key_of(std::string_view name) const {
  for (const auto& arg : spec_->args)
    if (arg.spec.name == name) return arg.key;
  misread(command(), name, "not declared");
}

const Json* Args::member(std::string_view name, ArgType type) const {
  for (std::size_t i = 0; i < spec_->args.size(); ++i) {
    const CompiledArg& arg = spec_->args[i];
    if (arg.spec.name != name) continue;
    if (arg.spec.type != type) misread(command(), name, fmt::format("declared {}", arg_type_name(arg.spec.type)));
    return at_[i];
  }
  misread(command(), name, "not declared");
}

namespace {
template <class T>
T must(std::string_view command, std::string_view name, const Json* v, Result<T> (*convert)(const Json&)) {
  if (!v) misread(command, name, "optional, read as required");
  return *convert(*v);
}
template <class T>
std::optional<T> maybe(const Json* v, Result<T> (*convert)(const Json&)) {
  if (!v) return std::nullopt;
  return *convert(*v);
}
}  // namespace

std::string Args::text(std::string_view name) const {
  return must(command(), name, member(name, ArgType::text), json_as_string);
}
std::optional<std::string> Args::opt_text(std::string_view name) const {
  return maybe(member(name, ArgType::text), json_as_string);
}
int64_t Args::i64(std::string_view name) const { return must(command(), name, member(name, ArgType::i64), json_as_i64); }
std::optional<int64_t> Args::opt_i64(std::string_view name) const {
  return maybe(member(name, ArgType::i64), json_as_i64);
}
int32_t Args::i32(std::string_view name) const { return must(command(), name, member(name, ArgType::i32), json_as_i32); }
std::optional<uint64_t> Args::opt_u64(std::string_view name) const {
  return maybe(member(name, ArgType::u64), json_as_u64);
}
std::optional<double> Args::opt_f64(std::string_view name) const {
  return maybe(member(name, ArgType::f64), json_as_f64);
}
bool Args::flag(std::string_view name) const { return must(command(), name, member(name, ArgType::flag), json_as_bool); }
std::optional<bool> Args::opt_flag(std::string_view name) const {
  return maybe(member(name, ArgType::flag), json_as_bool);
}
std::vector<std::string> Args::texts(std::string_view name) const {
  return must(command(), name, member(name, ArgType::texts), json_as_strings);
}
std::optional<std::vector<std::string>> Args::opt_texts(std::string_view name) const {
  return maybe(member(name, ArgType::texts), json_as_strings);
}
std::vector<int64_t> Args::i64s(std::string_view name) const {
  return must(command(), name, member(name, ArgType::i64s), json_as_i64s);
}
std::optional<std::vector<int64_t>> Args::opt_i64s(std::string_view name) const {
  return maybe(member(name, ArgType::i64s), json_as_i64s);
}
std::optional<std::map<std::string, std::string>> Args::opt_text_map(std::string_view name) const {
  return maybe(member(name, ArgType::text_map), json_as_string_map);
}
const Json* Args::value(std::string_view name) const { return member(name, ArgType::value); }
std::optional<Json> Args::opt_value(std::string_view name) const {
  const Json* v = value(name);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

}  // namespace pellakin::dispatch
