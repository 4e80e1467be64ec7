#pragma once
// A command's arguments declared once, each with the member of the request record it fills: the
// row's declarations and the reader that fills the record come from the one list, so an argument
// added is one line. A member's type says the argument's type and whether it is required (an
// optional member, or a flag declared `optional`, may be missing; a missing flag is false).
//
//   constexpr auto new_agent_args = dispatch::arg_fields<NewAgent>({
//       dispatch::arg<&NewAgent::name>("name", TextUse::system),
//       dispatch::arg<&NewAgent::collab>("collab"),
//       dispatch::record_arg<&NewAgent::backup_models, read_backup_input>("backup_models"),
//   });
//   std::span<const dispatch::ArgSpec> create_agent_args() { return new_agent_args.specs; }
//   // the row: {"create_agent", create_agent_command, device, {}, agent::create_agent_args}
//   NewAgent request;
//   if (auto read = new_agent_args.fill(args, request); !read) return std::unexpected(read.error());
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::dispatch {

template <class R>
struct ArgField {
  ArgSpec spec;
  // Copies the checked argument into its member of `into`; fails only for a record's reader.
  Status (*fill)(const Args& args, std::string_view name, R& into);
};

namespace arg_detail {

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
  using type = T;
};

// The argument type a member's type reads as, whether it may be missing, and its accessor.
template <class T, ArgType Type, ArgNeed Need, T (Args::*Accessor)(std::string_view) const>
struct ReadsAs {
  static constexpr ArgType type = Type;
  static constexpr ArgNeed need = Need;
  static T read(const Args& a, std::string_view name) { return (a.*Accessor)(name); }
};
using std::optional, std::string, std::vector;
constexpr ArgNeed required = ArgNeed::required, optional_arg = ArgNeed::optional;

template <class T>
struct Reads;
template <> struct Reads<string> : ReadsAs<string, ArgType::text, required, &Args::text> {};
template <> struct Reads<optional<string>> : ReadsAs<optional<string>, ArgType::text, optional_arg, &Args::opt_text> {};
template <> struct Reads<int64_t> : ReadsAs<int64_t, ArgType::i64, required, &Args::i64> {};
template <> struct Reads<optional<int64_t>> : ReadsAs<optional<int64_t>, ArgType::i64, optional_arg, &Args::opt_i64> {};
template <> struct Reads<int32_t> : ReadsAs<int32_t, ArgType::i32, required, &Args::i32> {};
template <> struct Reads<optional<uint64_t>> : ReadsAs<optional<uint64_t>, ArgType::u64, optional_arg, &Args::opt_u64> {};
template <> struct Reads<optional<double>> : ReadsAs<optional<double>, ArgType::f64, optional_arg, &Args::opt_f64> {};
template <> struct Reads<bool> : ReadsAs<bool, ArgType::flag, required, &Args::flag> {};
template <> struct Reads<optional<bool>> : ReadsAs<optional<bool>, ArgType::flag, optional_arg, &Args::opt_flag> {};
template <> struct Reads<vector<string>> : ReadsAs<vector<string>, ArgType::texts, required, &Args::texts> {};
template <>
struct Reads<optional<vector<string>>>
    : ReadsAs<optional<vector<string>>, ArgType::texts, optional_arg, &Args::opt_texts> {};
template <> struct Reads<vector<int64_t>> : ReadsAs<vector<int64_t>, ArgType::i64s, required, &Args::i64s> {};
template <>
struct Reads<optional<vector<int64_t>>>
    : ReadsAs<optional<vector<int64_t>>, ArgType::i64s, optional_arg, &Args::opt_i64s> {};
template <>
struct Reads<optional<std::map<string, string>>>
    : ReadsAs<optional<std::map<string, string>>, ArgType::text_map, optional_arg, &Args::opt_text_map> {};
// A bare value, for the body to read (null kept out: none).
template <> struct Reads<optional<Json>> : ReadsAs<optional<Json>, ArgType::value, optional_arg, &Args::opt_value> {};

template <auto Member, class R>
Status fill_member(const Args& a, std::string_view name, R& into) {
  into.*Member = Reads<typename MemberOf<decltype(Member)>::type>::read(a, name);
  return {};
}

// A flag that may be missing, into a plain bool: false when missing.
template <auto Member, class R>
Status fill_flag_or_false(const Args& a, std::string_view name, R& into) {
  into.*Member = a.opt_flag(name).value_or(false);
  return {};
}

template <class T>
struct OptionalOf {
  static constexpr bool optional = false;
  using type = T;
};
template <class T>
struct OptionalOf<std::optional<T>> {
  static constexpr bool optional = true;
  using type = T;
};

template <auto Member, auto Read, class R>
Status fill_record(const Args& a, std::string_view name, R& into) {
  using Of = OptionalOf<typename MemberOf<decltype(Member)>::type>;
  auto read = [&] {
    if constexpr (Of::optional) return a.opt_record<typename Of::type>(name, Read);
    else return a.record<typename Of::type>(name, Read);
  }();
  if (!read) return std::unexpected(std::move(read.error()));
  into.*Member = std::move(*read);
  return {};
}

}  // namespace arg_detail

// An argument read into `Member`, its type and need following from the member's type; `use` says
// what a text becomes. `R` is the record filled: the member's own class, or one derived from it.
template <auto Member, class R = typename arg_detail::MemberOf<decltype(Member)>::record>
constexpr ArgField<R> arg(std::string_view name, TextUse use = TextUse::stored) {
  using Read = arg_detail::Reads<typename arg_detail::MemberOf<decltype(Member)>::type>;
  return {Read::need == ArgNeed::optional ? ArgSpec(name, Read::type, use, ArgNeed::optional)
                                          : ArgSpec(name, Read::type, use),
          &arg_detail::fill_member<Member, R>};
}

// A flag that may be missing, into a plain bool member (false when missing).
template <auto Member, class R = typename arg_detail::MemberOf<decltype(Member)>::record>
constexpr ArgField<R> arg(std::string_view name, ArgNeed need) {
  static_assert(std::is_same_v<typename arg_detail::MemberOf<decltype(Member)>::type, bool>,
                "only a bool member reads a missing argument as its default");
  return {ArgSpec(name, ArgType::flag, need), need == ArgNeed::optional ? &arg_detail::fill_flag_or_false<Member, R>
                                                                        : &arg_detail::fill_member<Member, R>};
}

// A value checked and read as a record by `Read` (Result<T>(const Json&)) into a T member, or a
// std::optional<T> one when it may be missing; the reader's error is the argument's error.
template <auto Member, auto Read, class R = typename arg_detail::MemberOf<decltype(Member)>::record>
constexpr ArgField<R> record_arg(std::string_view name) {
  constexpr bool optional = arg_detail::OptionalOf<typename arg_detail::MemberOf<decltype(Member)>::type>::optional;
  return {ArgSpec(name, ArgType::value, optional ? ArgNeed::optional : ArgNeed::required, checks_as<Read>),
          &arg_detail::fill_record<Member, Read, R>};
}

// A command's field list: the declarations its row names (`declared`) and the reader of its
// request record (`fill`).
template <class R, std::size_t N>
struct ArgFields {
  std::array<ArgField<R>, N> fields;
  std::array<ArgSpec, N> specs;

  // Each argument into its member, in declared order; the first failure is the result.
  Status fill(const Args& args, R& into) const {
    for (const auto& f : fields)
      if (auto ok = f.fill(args, f.spec.name, into); !ok) return ok;
    return {};
  }
};

template <class R, std::size_t N, std::size_t... I>
constexpr ArgFields<R, N> arg_fields_of(const ArgField<R> (&list)[N], std::index_sequence<I...>) {
  return {{list[I]...}, {list[I].spec...}};
}

template <class R, std::size_t N>
constexpr ArgFields<R, N> arg_fields(const ArgField<R> (&list)[N]) {
  return arg_fields_of(list, std::make_index_sequence<N>());
}

}  // namespace pellakin::dispatch
