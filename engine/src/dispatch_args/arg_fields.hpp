#pragma once
// A command's arguments declared once, each with the member of the request record it fills (a
// record::Field, base/record's kit): the row's declarations and the reader that fills the record
// come from the one list, so an argument added is one line. A member's type says the argument's
// type and whether it is required (an optional member, or a flag or list declared `optional`,
// may be missing; a missing flag is false, a missing list empty). The filling is one switch on
// the field's kind (arg_fields.cpp), not a function made for every member.
//
//   inline constexpr auto create_agent_args = dispatch::arg_fields<NewAgent>({
//       dispatch::arg<&NewAgent::name>("name", dispatch::TextUse::system),
//       dispatch::arg<&NewAgent::collab>("collab"),
//       dispatch::record_arg<&NewAgent::backup_models, read_backup_input>("backup_models"),
//   });
//   Result<dispatch::BlockingJob> create_agent_command(const dispatch::CommandContext& ctx, NewAgent request);
//   // the row: {"create_agent", filled<agent::create_agent_args, agent::create_agent_command>, device}
//
// `filled` makes the row's handler: it fills the record from the list and hands it to the body,
// which never reads an argument by its name. The list and the record stand in the body's header,
// where the table sees them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/record/record_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::dispatch {

// One argument: the record's field (its key is the argument's name) and its declaration.
template <class R>
struct ArgField {
  record::Field<R> field;
  ArgSpec spec;
};

namespace arg_detail {

// The argument type a member's kind reads as; a list with a kind no argument has does not compile
// (the lists are constants).
constexpr ArgType arg_type_of(record::Kind kind) {
  using K = record::Kind;
  switch (kind) {
    case K::text:
    case K::opt_text: return ArgType::text;
    case K::integer:
    case K::opt_integer: return ArgType::i64;
    case K::i32: return ArgType::i32;
    case K::opt_u64: return ArgType::u64;
    case K::opt_real: return ArgType::f64;
    case K::flag:
    case K::opt_flag: return ArgType::flag;
    case K::text_list:
    case K::opt_text_list: return ArgType::texts;
    case K::integer_list:
    case K::opt_integer_list: return ArgType::i64s;
    case K::opt_text_map: return ArgType::text_map;
    case K::json: return ArgType::value;      // a bare value as it came, null included
    case K::opt_json: return ArgType::value;  // a bare value, for the body to read (null kept out: none)
    default: throw "no argument reads a member of this type";
  }
}

// An optional member may be missing.
constexpr ArgNeed need_of(record::Kind kind) {
  using K = record::Kind;
  switch (kind) {
    case K::opt_text:
    case K::opt_integer:
    case K::opt_u64:
    case K::opt_real:
    case K::opt_flag:
    case K::opt_text_list:
    case K::opt_integer_list:
    case K::opt_text_map:
    case K::opt_json: return ArgNeed::optional;
    default: return ArgNeed::required;
  }
}

// The checked argument into `member` (of `kind`); a flag or list declared optional into a plain
// bool or vector is false or empty when missing.
void fill_member(const Args& args, const ArgSpec& spec, record::Kind kind, void* member);
// A record's reader failed: its words as the argument's error.
std::string record_refusal(const Args& args, std::string_view name, std::string_view reason);

}  // namespace arg_detail

// An argument read into `Member`, its type and need following from the member's type; `use` says
// what a text becomes. `R` is the record filled: the member's own class, or one derived from it.
template <auto Member, class R = typename record::detail::MemberOf<decltype(Member)>::record>
constexpr ArgField<R> arg(std::string_view name, TextUse use = TextUse::stored) {
  record::Field<R> field(name, Member);
  return {field, ArgSpec(name, arg_detail::arg_type_of(field.kind), use, arg_detail::need_of(field.kind))};
}

// A flag or a list that may be missing, into a plain bool (false when missing) or vector (empty)
// member; `use` says what a list's texts become.
template <auto Member, class R = typename record::detail::MemberOf<decltype(Member)>::record>
constexpr ArgField<R> arg(std::string_view name, ArgNeed need, TextUse use = TextUse::stored) {
  using M = typename record::detail::MemberOf<decltype(Member)>::type;
  static_assert(std::is_same_v<M, bool> || std::is_same_v<M, std::vector<std::string>> ||
                    std::is_same_v<M, std::vector<int64_t>>,
                "only a bool or a list member reads a missing argument as its default");
  record::Field<R> field(name, Member);
  return {field, ArgSpec(name, arg_detail::arg_type_of(field.kind), use, need)};
}

// A value checked and read as a record by `Read` (Result<T>(const Json&)) into a T member, or a
// std::optional<T> one when it may be missing; the reader's error is the argument's error.
template <auto Member, auto Read, class R = typename record::detail::MemberOf<decltype(Member)>::record>
constexpr ArgField<R> record_arg(std::string_view name) {
  using M = typename record::detail::MemberOf<decltype(Member)>::type;
  constexpr bool optional = !std::is_void_v<typename record::detail::OptionalOf<M>::type>;
  return {record::read_by<Member, Read, R>(name),
          ArgSpec(name, ArgType::value, optional ? ArgNeed::optional : ArgNeed::required, checks_as<Read>)};
}

// A command's field list: the declarations its row names (`specs`) and the reader of its
// request record (`fill`).
template <class R, std::size_t N>
struct ArgFields {
  using Record = R;
  std::array<record::Field<R>, N> fields;
  std::array<ArgSpec, N> specs;

  // Each argument into its member, in declared order; the first failure is the result.
  Status fill(const Args& args, R& into) const {
    for (std::size_t i = 0; i < N; ++i) {
      const auto& f = fields[i];
      if (f.kind != record::Kind::own) {
        arg_detail::fill_member(args, specs[i], f.kind, f.in(into));
        continue;
      }
      static const Json missing;  // a record that may be missing reads as none
      const Json* value = args.value(specs[i].name);
      if (auto ok = f.read_own(value ? *value : missing, into); !ok)
        return fail(arg_detail::record_refusal(args, specs[i].name, ok.error()));
    }
    return {};
  }
};

template <class R, std::size_t N, std::size_t... I>
constexpr ArgFields<R, N> arg_fields_of(const ArgField<R> (&list)[N], std::index_sequence<I...>) {
  return {{list[I].field...}, {list[I].spec...}};
}

template <class R, std::size_t N>
constexpr ArgFields<R, N> arg_fields(const ArgField<R> (&list)[N]) {
  return arg_fields_of(list, std::make_index_sequence<N>());
}

namespace arg_detail {

template <const auto& List>
using RecordOf = typename std::remove_cvref_t<decltype(List)>::Record;

template <const auto& List>
std::span<const ArgSpec> specs_of() {
  return List.specs;
}

template <const auto& List, auto Body>
Result<BlockingJob> filled_blocking(const CommandContext& ctx, const Args& args) {
  RecordOf<List> request{};
  if (auto read = List.fill(args, request); !read) return std::unexpected(std::move(read.error()));
  return Body(ctx, std::move(request));
}

template <const auto& List, auto Body>
rt::Task<CommandReply> filled_in_place(CommandContext ctx, Args args) {
  RecordOf<List> request{};
  {
    // The arguments go once read, so a large upload is held once while the body runs.
    const Args read = std::move(args);
    if (auto ok = List.fill(read, request); !ok) co_return std::unexpected(std::move(ok.error()));
  }
  auto task = Body(std::move(ctx), std::move(request));
  co_return co_await std::move(task);
}

template <const auto& List, auto Body>
constexpr Handler filled_handler() {
  using R = RecordOf<List>;
  if constexpr (std::is_invocable_r_v<rt::Task<CommandReply>, decltype(Body), CommandContext, R>)
    return Handler(&filled_in_place<List, Body>, &specs_of<List>);
  else
    return Handler(&filled_blocking<List, Body>, &specs_of<List>);
}

}  // namespace arg_detail

// A row's handler whose body takes the request record `List` fills: a blocking body
// (Result<BlockingJob>(const CommandContext&, R)) or an in-place one
// (rt::Task<CommandReply>(CommandContext, R)). The row's arguments are the list's declarations.
template <const auto& List, auto Body>
inline constexpr Handler filled = arg_detail::filled_handler<List, Body>();

}  // namespace pellakin::dispatch
