#include "engine/src/runner/protocol_lines.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::runner {
namespace {

std::vector<std::string> keys_of(const std::string& line) {
  std::vector<std::string> keys;
  Json parsed = *json::parse(line);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

TEST(ProtocolLines, StatusHasItsKeysInByteOrderWithNulls) {
  RunnerStatus status;
  std::string line = status_line(status);
  EXPECT_EQ(keys_of(line),
            (std::vector<std::string>{"agents", "allowed_domains", "claude", "computer_access",
                                      "computer_access_supported", "computer_active", "computer_use",
                                      "computer_use_missing", "computer_use_supported", "context", "deploy_ended",
                                      "dev_folder", "dev_folders", "dev_supported", "github_sign_in", "limit",
                                      "message", "paused", "running", "state", "type"}));
  auto v = *json::parse(line);
  for (const char* k : {"claude", "computer_active", "dev_folder", "limit", "message"}) EXPECT_TRUE(v[k].is_null()) << k;
  EXPECT_EQ(v["state"], "starting");
  EXPECT_EQ(line.find(' '), std::string::npos);

  status.limit = RunLimit{"five_hour", 1'700'000'000'123};
  status.computer_active = ComputerActive{3, "Ann", 5};
  v = *json::parse(status_line(status));
  EXPECT_EQ(json::write(v["limit"]), R"({"kind":"five_hour","resets_at":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(json::write(v["computer_active"]), R"({"actions":3,"agent":"Ann","since_ms":5})");
}

TEST(ProtocolLines, MessageRules) {
  RunnerStatus s;
  EXPECT_EQ(status_message(s), std::nullopt);
  s.state = 2;
  EXPECT_EQ(status_message(s), "Corvessa cannot be reached. Trying again.");
  s.claude = ClaudeState{true, false, "2.1.314", true};
  EXPECT_EQ(status_message(s), "Sign in to Claude Code to run agents on this computer.");
  s.claude = ClaudeState{true, false, "2.1.313", false};
  EXPECT_EQ(status_message(s), "Update Claude Code to run agents on this computer.");
  s.claude = ClaudeState{};
  EXPECT_EQ(status_message(s), "Install Claude Code to run agents on this computer.");
  s.state = 1;
  EXPECT_EQ(status_message(s), "Update the app to run agents on this computer.");
  s = RunnerStatus{};
  s.state = 0;
  s.limit = RunLimit{"weekly", std::nullopt};
  EXPECT_EQ(status_message(s), "The Claude plan limit was reached. Runs go on when it resets.");
  s.state = 3;
  EXPECT_EQ(status_message(s), "Corvessa answered with an error. Trying again.");
  s.state = 4;
  EXPECT_EQ(status_message(s), "The runner was switched off on Corvessa.");
}

TEST(ProtocolLines, FixedLines) {
  EXPECT_EQ(ready_line(), R"({"protocol":1,"type":"ready","version":"0.1.0"})");
  EXPECT_EQ(fatal_line("locked", "Another engine is already using this data folder."),
            R"({"code":"locked","message":"Another engine is already using this data folder.","type":"fatal"})");
  EXPECT_EQ(set_result_line("computer_use", "computer_use must be true or false"),
            R"({"field":"computer_use","message":"computer_use must be true or false","ok":false,"type":"set_result"})");
  EXPECT_EQ(set_result_line("dev_folder", std::nullopt), R"({"field":"dev_folder","message":null,"ok":true,"type":"set_result"})");
  EXPECT_EQ(ask_line("0123abcd"), R"({"id":"0123abcd","type":"ask","what":"dev_folder"})");
}

TEST(ProtocolLines, ControlTypes) {
  EXPECT_EQ(control_type(*json::parse(R"({"type":"stop","x":1})")), ControlType::stop);
  for (const char* ignored : {R"({"type":"Stop"})", R"({"type":"STATUS"})", R"({"type":1})", R"([{"type":"stop"}])",
                              R"({"kind":"stop"})", R"("stop")"}) {
    EXPECT_EQ(control_type(*json::parse(ignored)), std::nullopt) << ignored;
  }
}

SetMessage set_of(const std::string& text) { return read_set_message(*json::parse(text)); }

std::optional<std::string> error_of(const SetMessage& m, std::string_view field) {
  for (const auto& f : m.fields)
    if (f.name == field) return f.error;
  ADD_FAILURE() << "no field " << field;
  return std::nullopt;
}

TEST(SetMessages, Kinds) {
  EXPECT_EQ(set_of(R"({"type":"set","keep_awake":true})").kind, SetMessage::Kind::keep_awake_only);
  EXPECT_EQ(set_of(R"({"type":"set","unknown":1})").kind, SetMessage::Kind::nothing_known);
  EXPECT_EQ(set_of(R"({"type":"set","dev_folder":5})").kind, SetMessage::Kind::nothing_known);
  EXPECT_EQ(set_of(R"({"type":"set","keep_awake":"yes"})").kind, SetMessage::Kind::nothing_known);
  auto m = set_of(R"({"type":"set","keep_awake":false,"computer_use":"yes","dev_folder":null,"plan_pause":true})");
  EXPECT_EQ(m.kind, SetMessage::Kind::fields);
  EXPECT_EQ(m.keep_awake, false);
  EXPECT_TRUE(m.computer_use_present);
  ASSERT_EQ(m.fields.size(), 3u);
  EXPECT_EQ(m.fields[0].name, "dev_folder");
  EXPECT_EQ(error_of(m, "computer_use"), "computer_use must be true or false");
  EXPECT_EQ(m.fields[2].name, "plan_pause");
}

TEST(SetMessages, ReaderChecks) {
  const std::string hosts = "allowed_domains takes host names like example.com or *.example.com";
  EXPECT_EQ(error_of(set_of(R"({"allowed_domains":["A.Example.Org","a.example.org","*.b.co"]})"), "allowed_domains"),
            std::nullopt);
  EXPECT_EQ(error_of(set_of(R"({"allowed_domains":["localhost"]})"), "allowed_domains"), hosts);
  EXPECT_EQ(error_of(set_of(R"({"allowed_domains":["a.123"]})"), "allowed_domains"), hosts);
  EXPECT_EQ(error_of(set_of(R"({"allowed_domains":"a.com"})"), "allowed_domains"), "allowed_domains must be a list");
  Json many = Json::array();
  for (int i = 0; i < 51; ++i) many.push_back("h" + std::to_string(i) + ".example.com");
  EXPECT_EQ(error_of(read_set_message(Json{{"allowed_domains", many}}), "allowed_domains"),
            "allowed_domains takes at most 50 hosts");

  const std::string deploy =
      R"(deploy_command must be {"folder_id": "<id>", "command": ["/program", "argument"]} or "command": null)";
  EXPECT_EQ(error_of(set_of(R"({"deploy_command":{"folder_id":"0123abcd","command":null}})"), "deploy_command"),
            std::nullopt);
  EXPECT_EQ(error_of(set_of(R"({"deploy_command":{"folder_id":"0123abcd","command":["/bin/x"],"env":{"A":"1","B":null},"protect":["/p"]}})"),
                     "deploy_command"),
            std::nullopt);
  for (const char* bad : {R"({"deploy_command":{"folder_id":"0123abcd","command":"/bin/x"}})",
                          R"({"deploy_command":{"command":["/bin/x"]}})", R"({"deploy_command":[]})",
                          R"({"deploy_command":{"folder_id":"f","command":["/x"],"env":{"A":1}}})",
                          R"({"deploy_command":{"folder_id":"f","command":["/x"],"protect":"/p"}})"}) {
    EXPECT_EQ(error_of(set_of(bad), "deploy_command"), deploy) << bad;
  }
}

}  // namespace
}  // namespace pellakin::runner
