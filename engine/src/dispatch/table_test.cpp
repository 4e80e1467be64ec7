#include "engine/src/dispatch/table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace pellakin::dispatch {
namespace {

TEST(CommandBaseName, TakesThePartAfterTheLastSeparatorTrimmed) {
  EXPECT_EQ(command_base_name("chat_cmds :: open_external"), "open_external");
  EXPECT_EQ(command_base_name("automation :: public :: set_public_webhook"), "set_public_webhook");
  EXPECT_EQ(command_base_name("clear_trace"), "clear_trace");
  EXPECT_EQ(command_base_name("  clear_trace\u3000"), "clear_trace");
}

TEST(CommandTable, ShapeOfTheRows) {
  auto rows = command_table();
  ASSERT_EQ(rows.size(), 274u);
  std::map<Handler::Form, int> kinds;
  std::set<std::string_view> bases;
  int prefixed = 0, empty_params = 0, device = 0, on_serve = 0;
  for (const auto& row : rows) {
    ++kinds[row.kind()];
    EXPECT_TRUE(bases.insert(command_base_name(row.name)).second) << "base name twice: " << row.name;
    if (row.name.find("::") != std::string_view::npos) ++prefixed;
    // A device may call only a served command, and on the serve host or everywhere, not both.
    if (row.has(RowFlag::device) || row.has(RowFlag::device_on_serve)) {
      EXPECT_NE(row.kind(), Handler::Form::refused) << row.name;
    }
    EXPECT_FALSE(row.has(RowFlag::device) && row.has(RowFlag::device_on_serve)) << row.name;
    device += row.has(RowFlag::device);
    on_serve += row.has(RowFlag::device_on_serve);
    // Arguments are snake_case names, each declared once.
    std::set<std::string_view> names;
    for (const auto& a : row.declared()) {
      EXPECT_TRUE(names.insert(a.name).second) << row.name << " " << a.name;
      for (char c : a.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '#') << row.name;
    }
    if (row.declared().empty()) ++empty_params;
    EXPECT_LE(row.declared().size(), kMaxDeclaredArgs) << row.name;
  }
  EXPECT_EQ(kinds[Handler::Form::blocking], 162);
  EXPECT_EQ(kinds[Handler::Form::in_place], 87);
  EXPECT_EQ(kinds[Handler::Form::refused], 25);
  EXPECT_EQ(prefixed, 123);
  EXPECT_EQ(empty_params, 59);
  EXPECT_EQ(device, 172);
  EXPECT_EQ(on_serve, 5);
}

TEST(CommandTable, EveryBaseNameIsFoundAndOnlyIt) {
  for (const auto& row : command_table()) {
    auto base = command_base_name(row.name);
    EXPECT_EQ(find_command(base), &row) << row.name;
    if (base != row.name) {
      EXPECT_EQ(find_command(row.name), nullptr) << row.name;
    }
  }
  EXPECT_EQ(find_command(" voice_status"), nullptr);
  EXPECT_EQ(find_command("voice_status "), nullptr);
  EXPECT_EQ(find_command("Voice_status"), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
  ASSERT_NE(find_command("voice_status"), nullptr);
  EXPECT_EQ(find_command("voice_status")->name, "voice :: voice_status");
}

TEST(CommandTable, DeclaredArguments) {
  auto names = [](std::string_view cmd) {
    std::string out;
    for (const auto& a : find_command(cmd)->declared()) out += std::string(a.name) + ",";
    return out;
  };
  EXPECT_EQ(names("confirm_quit"), "force,");
  EXPECT_EQ(names("set_automation"), "enabled,rotate_token,");
  EXPECT_EQ(names("search_workspace_files"), "agent_id,query,r#type,sort,limit,thread_id,");
  EXPECT_EQ(find_command("get_settings")->args.size(), 0u);
  EXPECT_EQ(find_command("set_settings")->declared().size(), 48u);
  EXPECT_EQ(find_command("set_settings")->declared().front().name, "browser");
  EXPECT_EQ(find_command("set_settings")->declared().back().name, "auto_continue_max");
}

// Every row's declarations are made ready once, with the keys callers send.
TEST(CommandTable, CompiledArgumentsCarryTheCallersKeys) {
  const auto& goal = compiled_args(*find_command("goal_items"));
  EXPECT_EQ(goal.command, "goal_items");
  ASSERT_EQ(goal.args.size(), 4u);
  EXPECT_EQ(goal.args[0].key, "goalId");
  EXPECT_EQ(&compiled_args(*find_command("goal_items")), &goal);
  const auto& search = compiled_args(*find_command("search_workspace_files"));
  EXPECT_EQ(search.args[2].key, "type");
  EXPECT_EQ(search.args[0].spec.use, TextUse::system);  // agent_id
  EXPECT_EQ(search.args[1].spec.use, TextUse::stored);  // query
}

}  // namespace
}  // namespace pellakin::dispatch
