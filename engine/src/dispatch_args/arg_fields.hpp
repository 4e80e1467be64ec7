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
template <class T>
struct Reads;
template <>
struct Reads<std::string> {
  static constexpr ArgType type = ArgType::text;
  static constexpr ArgNeed need = ArgNeed::required;
  static std::string read(const Args& a, std::string_view n) { return a.text(n); }
};
template <>
struct Reads<std::optional<std::string>> {
  static constexpr ArgType type = ArgType::text;
  static constexpr ArgNeed need = ArgNeed::optional;
  static std::optional<std::string> read(const Args& a, std::string_view n) { return a.opt_text(n); }
};
template <>
struct Reads<int64_t> {
  static constexpr ArgType type = ArgType::i64;
  static constexpr ArgNeed need = ArgNeed::required;
  static int64_t read(const Args& a, std::string_view n) { return a.i64(n); }
};
template <>
struct Reads<std::optional<int64_t>> {
  static constexpr ArgType type = ArgType::i64;
  static constexpr ArgNeed need = ArgNeed::optional;
  static std::optional<int64_t> read(const Args& a, std::string_view n) { return a.opt_i64(n); }
};
template <>
struct Reads<int32_t> {
  static constexpr ArgType type = ArgType::i32;
  static constexpr ArgNeed need = ArgNeed::required;
  static int32_t read(const Args& a, std::string_view n) { return a.i32(n); }
};
template <>
struct Reads<std::optional<uint64_t>> {
  static constexpr ArgType type = ArgType::u64;
  static constexpr ArgNeed need = ArgNeed::optional;
  static std::optional<uint64_t> read(const Args& a, std::string_view n) { return a.opt_u64(n); }
};
template <>
struct Reads<std::optional<double>> {
  static constexpr ArgType type = ArgType::f64;
  static constexpr ArgNeed need = ArgNeed::optional;
  static std::optional<double> read(const Args& a, std::string_view n) { return a.opt_f64(n); }
};
template <>
struct Reads<bool> {
  static constexpr ArgType type = ArgType::flag;
  static constexpr ArgNeed need = ArgNeed::required;
  static bool read(const Args& a, std::string_view n) { return a.flag(n); }
};
template <>
struct Reads<std::optional<bool>> {
  static constexpr ArgType type = ArgType::flag;
  static constexpr ArgNeed need = ArgNeed::optional;
  static std::optional<bool> read(const Args& a, std::string_view n) { return a.opt_flag(n); }
};
template <>
struct Reads<std::vector<std::string>> {
  static constexpr ArgType type = ArgType::texts;
  static constexpr ArgNeed need = ArgNeed::required;
  static std::vector<std::string> read(const Args& a, std::string_view n) { return a.texts(n); }
};
template <>
struct Reads<std::optional<std::vector<std::string>>> {
  static constexpr ArgType type = ArgType::texts;
  static constexpr ArgNeed need = ArgNeed::optional;
  static std::optional<std::vector<std::string>> read(const Args& a, std::string_view n) { return a.opt_texts(n); }
};
template <>
struct Reads<std::vector<int64_t>> {
  static constexpr ArgType type = ArgType::i64s;
  static constexpr ArgNeed need = ArgNeed::required;
  static std::vector<int64_t> read(const Args& a, std::string_view n) { return a.i64s(n); }
};
template <>
struct Reads<std::optional<std::vector<int64_t>>> {
  static constexpr ArgType type = ArgType::i64s;
  static constexpr ArgNeed need = ArgNeed::optional;
  static std::optional<std::vector<int64_t>> read(const Args& a, std::string_view n) { return a.opt_i64s(n); }
};
template <>
struct Reads<std::optional<std::map<std::string, std::string>>> {
  static constexpr ArgType type = ArgType::text_map;
  static constexpr ArgNeed need = ArgNeed::optional;
  static std::optional<std::map<std::string, std::string>> read(const Args& a, std::string_view n) {
    return a.opt_text_map(n);
  }
};
// A bare value, for the body to read (null kept out: none).
template <>
struct Reads<std::optional<Json>> {
  static constexpr ArgType type = ArgType::value;
  static constexpr ArgNeed need = ArgNeed::optional;
  static std::optional<Json> read(const Args& a, std::string_view n) { return a.opt_value(n); }
};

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
struct OptionalOf;
template <class T>
struct OptionalOf<std::optional<T>> {
  using type = T;
};

template <auto Member, auto Read, class R>
Status fill_record(const Args& a, std::string_view name, R& into) {
  using T = typename OptionalOf<typename MemberOf<decltype(Member)>::type>::type;
  auto read = a.opt_record<T>(name, Read);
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

// A value that may be missing, checked and read as a record by `Read` (Result<T>(const Json&))
// into a std::optional<T> member; the reader's error is the argument's error.
template <auto Member, auto Read, class R = typename arg_detail::MemberOf<decltype(Member)>::record>
constexpr ArgField<R> record_arg(std::string_view name) {
  return {ArgSpec(name, ArgType::value, ArgNeed::optional, checks_as<Read>), &arg_detail::fill_record<Member, Read, R>};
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
