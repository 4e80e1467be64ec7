#include "engine/src/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

#include "base/testing/result_text.hpp"

#include <atomic>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/dispatch/table.hpp"

namespace pellakin::dispatch {
namespace {


CommandReply drive(const CommandEntry& row, Json args = Json::object()) {
  return rt::block_on(run_command(row, CommandContext{}, std::move(args)));
}

CommandReply call(std::string name, Json args = Json::object()) {
  return rt::block_on(call_command(CommandContext{}, std::move(name), std::move(args)));
}

std::atomic<int> g_body_runs{0};
std::atomic<std::thread::id> g_body_thread;

// A blocking row with one required integer and one optional text, declared in its row.
Result<BlockingJob> echo_blocking(const CommandContext&, const Args& a) {
  return BlockingJob([n = a.i64("count"), label = a.opt_text("label")]() -> CommandReply {
    ++g_body_runs;
    g_body_thread = std::this_thread::get_id();
    if (n < 0) throw std::runtime_error("negative count");
    Json out = Json::object();
    out["label"] = label ? Json(*label) : Json();
    out["count"] = n;
    return take_record_reply(out);
  });
}

rt::Task<CommandReply> echo_in_place(CommandContext, Args a) {
  int64_t n = a.i64("count");
  ++g_body_runs;
  if (n == 0) throw std::logic_error("zero count");
  co_return take_record_reply(Json(n * 2));
}

// A handler that reads an argument as another type than its row declares.
Result<BlockingJob> misreads(const CommandContext&, const Args& a) {
  return BlockingJob([n = a.text("count")]() -> CommandReply { return take_text_reply(n); });
}

using A = ArgType;
const CommandEntry kBlocking{"echo_blocking", echo_blocking, RowFlag::owner,
                             {{"count", A::i64}, {"label", A::text, ArgNeed::optional}}};
const CommandEntry kInPlace{"echo_in_place", echo_in_place, RowFlag::owner, {{"count", A::i64}}};

TEST(Dispatcher, BlockingBodyRunsOnThePoolAfterItsArguments) {
  g_body_runs = 0;
  auto reply = drive(kBlocking, *json::parse(R"({"count":3,"label":"x"})"));
  EXPECT_EQ(reply.value(), R"({"label":"x","count":3})");
  EXPECT_EQ(g_body_runs, 1);
  EXPECT_NE(g_body_thread.load(), std::this_thread::get_id());

  // The first failing argument is the reply and no body runs.
  auto bad = drive(kBlocking, *json::parse(R"({"count":"3","label":7})"));
  EXPECT_EQ(pellakin::testing::error_text(bad), "invalid args `count` for command `echo_blocking`: invalid type: string \"3\", expected i64");
  auto second = drive(kBlocking, *json::parse(R"({"count":3,"label":7})"));
  EXPECT_EQ(pellakin::testing::error_text(second), "invalid args `label` for command `echo_blocking`: invalid type: integer `7`, expected a string");
  EXPECT_EQ(g_body_runs, 1);
}

TEST(Dispatcher, ThrowingBodiesAnswerAnErrorAndTheEngineGoesOn) {
  auto thrown = drive(kBlocking, *json::parse(R"({"count":-1})"));
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().find("negative count"), std::string::npos) << thrown.error();

  auto in_place = drive(kInPlace, *json::parse(R"({"count":0})"));
  ASSERT_FALSE(in_place);
  EXPECT_NE(in_place.error().find("zero count"), std::string::npos) << in_place.error();

  // Both kinds still serve the next call.
  EXPECT_EQ(drive(kBlocking, *json::parse(R"({"count":2})")).value(), R"({"label":null,"count":2})");
  EXPECT_EQ(drive(kInPlace, *json::parse(R"({"count":21})")).value(), "42");
}

TEST(Dispatcher, DeclaredArgumentsAreCheckedAsTheReadersDo) {
  // Not an object: no members. Null is present for a required argument, absent for an optional.
  for (const char* args : {"null", "[1]", "{}"})
    EXPECT_EQ(pellakin::testing::error_text(drive(kInPlace, *json::parse(args))),
              "invalid args `count` for command `echo_in_place`: command echo_in_place missing required key count")
        << args;
  EXPECT_EQ(pellakin::testing::error_text(drive(kInPlace, *json::parse(R"({"count":null})"))),
            "invalid args `count` for command `echo_in_place`: invalid type: null, expected i64");
  EXPECT_EQ(drive(kBlocking, *json::parse(R"({"count":1,"label":null,"other":[]})")).value(), R"({"label":null,"count":1})");
  EXPECT_EQ(pellakin::testing::error_text(drive(kBlocking, *json::parse(R"({"count":9223372036854775808})"))),
            "invalid args `count` for command `echo_blocking`: invalid value: integer `9223372036854775808`, expected i64");

  // A path's text with a NUL is refused; another text keeps it.
  const CommandEntry paths{"paths", echo_in_place, RowFlag::owner,
                           {{"file_path", A::text, TextUse::system},
                            {"dirs", A::texts, TextUse::system, ArgNeed::optional},
                            {"note", A::text}}};
  Json nul = Json::object();
  nul["filePath"] = std::string("a\0b", 3);
  nul["note"] = "x";
  auto checked = [&](const Json& args) { return Args::borrow(compiled_args(paths), args); };
  EXPECT_EQ(checked(nul).error(), "invalid args `filePath` for command `paths`: must not contain a NUL character");
  nul["filePath"] = "a";
  nul["dirs"] = Json::array({"x", std::string("y\0", 2)});
  EXPECT_EQ(checked(nul).error(), "invalid args `dirs` for command `paths`: must not contain a NUL character");
  nul["dirs"] = Json::array({"x"});
  nul["note"] = std::string("n\0", 2);
  ASSERT_TRUE(checked(nul));
  EXPECT_EQ(checked(nul)->text("note").size(), 2u);
  EXPECT_EQ(checked(nul)->opt_texts("dirs").value(), std::vector<std::string>{"x"});

  // One program argument also holds at most what the kernel passes with its closing NUL.
  const CommandEntry program{"program", echo_in_place, RowFlag::owner,
                             {{"model", A::text, TextUse::argument},
                              {"args", A::texts, TextUse::argument, ArgNeed::optional}}};
  auto run = [&](const Json& args) { return Args::borrow(compiled_args(program), args); };
  EXPECT_TRUE(run(Json{{"model", std::string(131071, 'm')}}));
  EXPECT_EQ(run(Json{{"model", std::string(131072, 'm')}}).error(),
            "invalid args `model` for command `program`: must be at most 131071 bytes, the most one program argument "
            "holds (it is 131072)");
  EXPECT_EQ(run(Json{{"model", std::string("m\0", 2)}}).error(),
            "invalid args `model` for command `program`: must not contain a NUL character");
  EXPECT_EQ(run(Json{{"model", "m"}, {"args", Json::array({"-x", std::string(131072, 'a')})}}).error(),
            "invalid args `args` for command `program`: must be at most 131071 bytes, the most one program argument "
            "holds (it is 131072)");
  // What a text becomes is declared for texts only.
  const CommandEntry misdeclared{"misdeclared", echo_in_place, RowFlag::owner, {{"count", A::i64, TextUse::system}}};
  EXPECT_THROW(compile_args(misdeclared), std::logic_error);
}

// A record that must be an object with a whole "n".
Result<int64_t> read_n(const Json& v) {
  if (!v.is_object() || !v.contains("n")) return fail("expected an object with n");
  return json_as_i64(v["n"]);
}

TEST(Dispatcher, AnOptionalRecordGivenNullIsAbsentARequiredOneIsRead) {
  const CommandEntry row{"records", echo_in_place, RowFlag::owner,
                         {{"first", A::value, ArgNeed::required, checks_as<read_n>},
                          {"second", A::value, ArgNeed::optional, checks_as<read_n>}}};
  auto checked = [&](const char* args) { return Args::own(compiled_args(row), *json::parse(args)); };
  struct Case {
    const char* args;
    const char* error;  // "" when taken
  };
  for (const Case& c : {Case{R"({"first":{"n":1}})", ""}, Case{R"({"first":{"n":1},"second":null})", ""},
                        Case{R"({"first":{"n":1},"second":{"n":2}})", ""},
                        Case{R"({"first":{"n":1},"second":{}})",
                             "invalid args `second` for command `records`: expected an object with n"},
                        Case{R"({"first":null})", "invalid args `first` for command `records`: expected an object with n"},
                        Case{R"({})", "invalid args `first` for command `records`: command records missing required key first"}}) {
    auto a = checked(c.args);
    EXPECT_EQ(a ? std::string() : a.error(), c.error) << c.args;
  }
  auto a = checked(R"({"first":{"n":1},"second":null})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->opt_record<int64_t>("second", read_n).value(), std::nullopt);
  EXPECT_EQ(a->record<int64_t>("first", read_n).value(), 1);
}

// A request record whose field list is its row's declarations.
struct Tally {
  int64_t count = 0;
  std::vector<std::string> tags;  // optional: empty when missing
  bool loud = false;              // optional: false when missing
  std::optional<int64_t> scale;   // a record read by read_n
};
constexpr auto tally_args = arg_fields<Tally>({
    arg<&Tally::count>("count"),
    arg<&Tally::tags>("tags", ArgNeed::optional, TextUse::system),
    arg<&Tally::loud>("loud", ArgNeed::optional),
    record_arg<&Tally::scale, read_n>("scale"),
});
std::string tally_text(const Tally& t) {
  std::string out = std::to_string(t.count * t.scale.value_or(1));
  for (const auto& tag : t.tags) out += "," + tag;
  return out + (t.loud ? "!" : "");
}
Result<BlockingJob> tally_blocking(const CommandContext&, Tally t) {
  ++g_body_runs;
  return BlockingJob([t = std::move(t)]() -> CommandReply { return take_text_reply(tally_text(t)); });
}
rt::Task<CommandReply> tally_in_place(CommandContext, Tally t) {
  ++g_body_runs;
  co_return take_text_reply(tally_text(t));
}

// Rows outside the table are compiled once by their address: these live as long as the tests.
const CommandEntry kTally{"tally", filled<tally_args, tally_blocking>, RowFlag::owner};
const CommandEntry kTallyHere{"tally_here", filled<tally_args, tally_in_place>, RowFlag::owner};

// Both forms of a filled row: the body gets its record, and what the list refuses (a declared
// check, or a record reader's words) is the reply before any body runs.
TEST(Dispatcher, AFilledRowHandsItsBodyTheRecord) {
  const CommandEntry& blocking = kTally;
  const CommandEntry& in_place = kTallyHere;
  EXPECT_EQ(blocking.kind(), Handler::Form::blocking);
  EXPECT_EQ(in_place.kind(), Handler::Form::in_place);
  std::string declared;
  for (const auto& spec : in_place.declared()) declared += std::string(spec.name) + ",";
  EXPECT_EQ(declared, "count,tags,loud,scale,");
  struct Case {
    const char* args;
    const char* reply;  // a text reply, or the error
  };
  for (const CommandEntry* row : {&blocking, &in_place}) {
    g_body_runs = 0;
    for (const Case& c : {Case{R"({"count":2})", R"("2")"},
                          Case{R"({"count":2,"tags":["a","b"],"loud":true,"scale":{"n":5}})", R"("10,a,b!")"},
                          Case{R"({"count":2,"tags":null,"scale":null})", R"("2")"},
                          Case{R"({"count":2,"scale":{"m":5}})", "invalid args `scale` for command `{}`: expected an object with n"},
                          Case{R"({"tags":[]})", "invalid args `count` for command `{}`: command {} missing required key count"}}) {
      auto reply = drive(*row, *json::parse(c.args));
      std::string want = c.reply;
      for (std::size_t at; (at = want.find("{}")) != std::string::npos;) want.replace(at, 2, row->name);
      EXPECT_EQ(reply ? *reply : reply.error(), want) << row->name << " " << c.args;
    }
    EXPECT_EQ(g_body_runs, 3) << row->name;
  }
  Json nul = Json{{"count", 1}, {"tags", Json::array({std::string("a\0", 2)})}};
  EXPECT_EQ(pellakin::testing::error_text(drive(blocking, nul)),
            "invalid args `tags` for command `tally`: must not contain a NUL character");
}

TEST(Dispatcher, AHandlerThatMisreadsItsRowFailsTheCall) {
  const CommandEntry row{"misreads", misreads, RowFlag::owner, {{"count", A::i64}}};
  auto reply = drive(row, *json::parse(R"({"count":1})"));
  EXPECT_EQ(pellakin::testing::error_text(reply), "command failed: command misreads reads argument count: declared i64");
}

TEST(Dispatcher, RefusedRowsReadNothing) {
  for (const char* args : {"null", "{}", R"({"url":5})", R"({"url":"https://example.org"})", "[1]"}) {
    EXPECT_EQ(pellakin::testing::error_text(call("open_external", *json::parse(args))), "Not available remotely") << args;
    EXPECT_EQ(pellakin::testing::error_text(call("tunnel_enable", *json::parse(args))), "Not available remotely") << args;
  }
}

TEST(Dispatcher, UnknownNamesAreReportedAsSent) {
  EXPECT_EQ(pellakin::testing::error_text(call("voice :: voice_status")), "Unknown command voice :: voice_status");
  EXPECT_EQ(pellakin::testing::error_text(call(" voice_status")), "Unknown command  voice_status");
  EXPECT_EQ(pellakin::testing::error_text(call("no_such_command")), "Unknown command no_such_command");
  // A long or unprintable name is quoted short, so that the answer stays short and whole.
  EXPECT_EQ(pellakin::testing::error_text(call(std::string(100000, 'x'))),
            "Unknown command " + std::string(64, 'x') + "… (100000 bytes)");
  EXPECT_EQ(pellakin::testing::error_text(call(std::string("no\0such", 7))), "Unknown command no\\u0000such");
  auto found = call("open_external");
  if (!found) {
    EXPECT_EQ(found.error().find("Unknown command"), std::string::npos) << found.error();
  }
}

// The brief reads may run on the thread that read the call: each must be a blocking row, a
// body that needs no asynchronous task.
TEST(Dispatcher, BriefReadsAreBlockingRows) {
  std::vector<std::string_view> brief;
  for (const auto& row : command_table()) {
    if (!row.has(RowFlag::brief)) continue;
    brief.push_back(row.name);
    EXPECT_EQ(row.kind(), Handler::Form::blocking) << row.name;
  }
  EXPECT_EQ(brief, (std::vector<std::string_view>{"list_agents", "get_settings", "list_sections", "list_memories"}));
  for (auto name : brief) EXPECT_TRUE(runs_briefly(name)) << name;
  for (const char* name : {"set_settings", "send_message", "create_agent", "get_settings "}) EXPECT_FALSE(runs_briefly(name)) << name;
}

}  // namespace
}  // namespace pellakin::dispatch
