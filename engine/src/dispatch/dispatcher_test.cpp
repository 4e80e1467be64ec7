#include "engine/src/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

#include "base/testing/result_text.hpp"

#include <atomic>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "engine/src/dispatch_args/args.hpp"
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

// A blocking row with one required integer and one optional text.
Result<BlockingJob> echo_blocking(const CommandContext&, const Json& args) {
  auto n = command_arg_i64(args, "echo_blocking", "count");
  if (!n) return std::unexpected(n.error());
  auto label = command_arg_opt_string(args, "echo_blocking", "label");
  if (!label) return std::unexpected(label.error());
  return BlockingJob([n = *n, label = *label]() -> CommandReply {
    ++g_body_runs;
    g_body_thread = std::this_thread::get_id();
    if (n < 0) throw std::runtime_error("negative count");
    Json out = Json::object();
    out["label"] = label ? Json(*label) : Json();
    out["count"] = n;
    return take_record_reply(out);
  });
}

rt::Task<CommandReply> echo_in_place(CommandContext, Json args) {
  auto n = command_arg_i64(args, "echo_in_place", "count");
  if (!n) co_return std::unexpected(n.error());
  ++g_body_runs;
  if (*n == 0) throw std::logic_error("zero count");
  co_return take_value_reply(Json(*n * 2));
}

constexpr CommandEntry kBlocking{"test :: echo_blocking", CommandKind::Blocking, echo_blocking, "core count label"};
constexpr CommandEntry kInPlace{"echo_in_place", CommandKind::InPlace, echo_in_place, "core count"};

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

TEST(Dispatcher, RefusedRowsReadNothing) {
  for (const char* args : {"null", "{}", R"({"url":5})", R"({"url":"https://example.org"})", "[1]"}) {
    EXPECT_EQ(pellakin::testing::error_text(call("open_external", *json::parse(args))), "Not available remotely") << args;
    EXPECT_EQ(pellakin::testing::error_text(call("tunnel_enable", *json::parse(args))), "Not available remotely") << args;
  }
  // A refused kind wins over whatever handler a row would name.
  constexpr CommandEntry refused_kind{"x", CommandKind::Refused, echo_blocking, "core count"};
  EXPECT_EQ(pellakin::testing::error_text(drive(refused_kind)), "Not available remotely");
}

TEST(Dispatcher, UnknownNamesAreReportedAsSent) {
  EXPECT_EQ(pellakin::testing::error_text(call("voice :: voice_status")), "Unknown command voice :: voice_status");
  EXPECT_EQ(pellakin::testing::error_text(call(" voice_status")), "Unknown command  voice_status");
  EXPECT_EQ(pellakin::testing::error_text(call("no_such_command")), "Unknown command no_such_command");
  auto found = call("open_external");
  if (!found) {
    EXPECT_EQ(found.error().find("Unknown command"), std::string::npos) << found.error();
  }
}

// The brief reads may run on the thread that read the call: each must stay a blocking row, a
// body that needs no asynchronous task.
TEST(Dispatcher, BriefReadsAreBlockingRows) {
  for (const char* name : {"get_settings", "list_agents", "list_sections", "list_memories"}) {
    EXPECT_TRUE(runs_briefly(name)) << name;
    const CommandEntry* row = find_command(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->kind, CommandKind::Blocking) << name;
    EXPECT_EQ(row->handler.form(), Handler::Form::blocking) << name;
  }
  for (const char* name : {"set_settings", "send_message", "create_agent", "get_settings "}) EXPECT_FALSE(runs_briefly(name)) << name;
}

}  // namespace
}  // namespace pellakin::dispatch
