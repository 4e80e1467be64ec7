#pragma once
// A row's declared arguments, checked once by the dispatcher and handed to its handler typed.
//
// The checks and their error texts are those of the readers in args.hpp, argument by argument in
// the declared order. A handler then reads each argument by its declared name with the accessor
// of its declared type; asking for an undeclared name or another type is a fault of the handler
// and throws std::logic_error (the dispatcher answers it as a failed command).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::dispatch {

// The most arguments one row declares.
inline constexpr std::size_t kMaxDeclaredArgs = 48;

// A row's declarations made ready once: each argument's key as the caller spells it.
struct CompiledArg {
  ArgSpec spec;
  std::string key;
};
struct CompiledArgs {
  std::string_view command;
  std::vector<CompiledArg> args;
};
CompiledArgs compile_args(const CommandEntry& row);

class Args {
 public:
  // Checks `json` against the declarations. `borrow` keeps a reference to `json`, which must
  // outlive the Args; `own` keeps the value itself.
  static Result<Args> borrow(const CompiledArgs& spec, const Json& json);
  static Result<Args> own(const CompiledArgs& spec, Json json);

  Args(Args&& other) noexcept;
  Args& operator=(Args&&) = delete;
  Args(const Args&) = delete;

  // The same arguments with a copy of the value of their own, for a body that runs later.
  Args copy() const;

  std::string_view command() const { return spec_->command; }
  // The arguments value as the caller sent it.
  const Json& json() const { return *json_; }

  std::string text(std::string_view name) const;
  std::optional<std::string> opt_text(std::string_view name) const;
  int64_t i64(std::string_view name) const;
  std::optional<int64_t> opt_i64(std::string_view name) const;
  int32_t i32(std::string_view name) const;
  std::optional<uint64_t> opt_u64(std::string_view name) const;
  std::optional<double> opt_f64(std::string_view name) const;
  bool flag(std::string_view name) const;
  std::optional<bool> opt_flag(std::string_view name) const;
  std::vector<std::string> texts(std::string_view name) const;
  std::optional<std::vector<std::string>> opt_texts(std::string_view name) const;
  std::vector<int64_t> i64s(std::string_view name) const;
  std::optional<std::vector<int64_t>> opt_i64s(std::string_view name) const;
  std::optional<std::map<std::string, std::string>> opt_text_map(std::string_view name) const;
  // A `value` argument: the member (null included) or nullptr when it is missing.
  const Json* value(std::string_view name) const;
  // A `value` argument's copy, or nothing when it is missing or null.
  std::optional<Json> opt_value(std::string_view name) const;
  // A `value` argument read as a record by `read`; its error becomes the argument's error text.
  template <class T, class Read>
  Result<std::optional<T>> opt_record(std::string_view name, Read read) const {
    const Json* v = value(name);
    if (!v || v->is_null()) return std::optional<T>();
    auto r = read(*v);
    if (!r) return std::unexpected(invalid_args(key_of(name), command(), r.error()));
    return std::optional<T>(std::move(*r));
  }
  template <class T, class Read>
  Result<T> record(std::string_view name, Read read) const {
    auto r = read(*value(name));
    if (!r) return std::unexpected(invalid_args(key_of(name), command(), r.error()));
    return r;
  }

 private:
  Args(const CompiledArgs& spec, const Json* json) : spec_(&spec), json_(json) {}
  Status check();
  // The member of a declared argument of this type, or nullptr when missing (or null and optional).
  const Json* member(std::string_view name, ArgType type) const;
  std::string_view key_of(std::string_view name) const;

  const CompiledArgs* spec_;
  Json owned_;
  const Json* json_;
  std::array<const Json*, kMaxDeclaredArgs> at_{};
};

}  // namespace pellakin::dispatch
