#include "engine/src/ipc/request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellakin::ipc {
namespace {

TEST(ReadIpcRequest, RefusesEveryMalformedLine) {
  const char* lines[] = {
      "",
      "{}",
      "null",
      "\"list_agents\"",
      "7",
      "[]",
      R"({"op":"List_agents","agent":"a"})",
      R"({"op":"list_agent","agent":"a"})",
      R"({"op":7,"agent":"a"})",
      R"({"agent":"a"})",
      R"({"op":"list_agents"})",
      R"({"op":"list_agents","agent":7})",
      R"({"op":"list_agents","agent":null})",
      R"({"op":"list_agents","agent":"a","agent":"b"})",
      R"({"op":"list_agents","op":"list_agents","agent":"a"})",
      R"({"op":"list_agents","agent":"a"} {"op":"list_agents","agent":"a"})",
      R"({"op":"list_agents","agent":"a"}x)",
      R"({"op":"memory_add","agent":"a","text":"t","always":"yes"})",
      R"({"op":"memory_add","agent":"a","text":"t","always":null})",
      R"({"op":"schedule_followup","agent":"a","minutes":5})",
      R"({"op":"schedule_followup","agent":"a","minutes":5.0,"note":"n"})",
      R"({"op":"schedule_followup","agent":"a","at":9223372036854775808,"note":"n"})",
      R"({"op":"close_wait","agent":"a","id":7})",
      R"({"op":"cancel_followup","agent":"a","routine_id":"7"})",
      R"({"op":"cancel_followup","agent":"a","routine_id":7.0})",
      R"({"op":"cancel_followup","agent":"a","routine_id":1e2})",
      R"({"op":"cancel_followup","agent":"a"})",
      R"(["list_agents"])",
      R"(["list_agents","a","b"])",
      R"(["memory_add","a"])",
      R"(["schedule_followup","a",5,"n"])",
      R"(["await_event","a","n"])",
      R"([7,"a"])",
  };
  for (const char* line : lines) EXPECT_FALSE(read_ipc_request(line)) << line;
}

TEST(ReadIpcRequest, ObjectFormKeyOrderIsFreeAndUnknownKeysAreSkipped) {
  auto first = read_ipc_request(R"({"op":"send_message","agent":"a","to":"b","content":"hi"})");
  auto last = read_ipc_request("  {\"content\":\"hi\",\"task\":12,\"to\":\"b\",\"agent\":\"a\",\"op\":\"send_message\"} \r\n");
  ASSERT_TRUE(first && last);
  auto& m = std::get<SendMessage>(*last);
  EXPECT_EQ(m.agent, "a");
  EXPECT_EQ(m.to, "b");
  EXPECT_EQ(m.content, "hi");
  EXPECT_EQ(std::get<SendMessage>(*first).content, "hi");
}

TEST(ReadIpcRequest, OptionalFieldsAndIntegerBounds) {
  auto add = read_ipc_request(R"({"op":"memory_add","agent":"a","text":"t"})");
  ASSERT_TRUE(add);
  EXPECT_FALSE(std::get<MemoryAdd>(*add).always);
  auto always = read_ipc_request(R"({"op":"memory_add","agent":"a","text":"t","always":true})");
  EXPECT_TRUE(std::get<MemoryAdd>(*always).always);

  auto neither = read_ipc_request(R"({"op":"schedule_followup","agent":"a","note":"n","minutes":null})");
  ASSERT_TRUE(neither);
  EXPECT_FALSE(std::get<ScheduleFollowup>(*neither).minutes);
  EXPECT_FALSE(std::get<ScheduleFollowup>(*neither).at);

  auto extremes = read_ipc_request(
      R"({"op":"schedule_followup","agent":"a","note":"n","minutes":-9223372036854775808,"at":9223372036854775807})");
  ASSERT_TRUE(extremes);
  EXPECT_EQ(*std::get<ScheduleFollowup>(*extremes).minutes, INT64_MIN);
  EXPECT_EQ(*std::get<ScheduleFollowup>(*extremes).at, INT64_MAX);

  auto wait = read_ipc_request(R"({"op":"await_event","agent":"a","note":"n","routine_id":4})");
  EXPECT_EQ(std::get<AwaitEvent>(*wait).routine_id, 4);
  auto close = read_ipc_request(R"({"op":"close_wait","agent":"a","id":"w-1"})");
  EXPECT_EQ(std::get<CloseWait>(*close).id, "w-1");
}

TEST(ReadIpcRequest, ArrayFormReadsFieldsInDeclarationOrder) {
  auto follow = read_ipc_request(R"(["schedule_followup","a",null,1700000000000,"note"])");
  ASSERT_TRUE(follow);
  auto& f = std::get<ScheduleFollowup>(*follow);
  EXPECT_EQ(f.agent, "a");
  EXPECT_FALSE(f.minutes);
  EXPECT_EQ(f.at, 1700000000000);
  EXPECT_EQ(f.note, "note");

  auto short_add = read_ipc_request(R"(["memory_add","a","t"])");
  ASSERT_TRUE(short_add);
  EXPECT_FALSE(std::get<MemoryAdd>(*short_add).always);
  auto full_add = read_ipc_request(R"(["memory_add","a","t",true])");
  EXPECT_TRUE(std::get<MemoryAdd>(*full_add).always);
  auto cancel = read_ipc_request(R"(["cancel_followup","a",3])");
  EXPECT_EQ(std::get<CancelFollowup>(*cancel).routine_id, 3);
  EXPECT_TRUE(std::holds_alternative<ComputerStop>(*read_ipc_request(R"(["computer_stop","a"])")));
}

}  // namespace
}  // namespace pellakin::ipc
