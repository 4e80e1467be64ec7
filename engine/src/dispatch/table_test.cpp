#include "engine/src/dispatch/table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace pellakin::dispatch {
namespace {

// What every row must be; which rows there are, how each runs and who may call it is the
// committed table of argument_answers_test.cpp.
TEST(CommandTable, ShapeOfTheRows) {
  std::set<std::string_view> names;
  auto snake_case = [](std::string_view name) {
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '#')) return false;
    return !name.empty();
  };
  for (const auto& row : command_table()) {
    // Called by its name as it stands: bare snake_case, once.
    EXPECT_TRUE(snake_case(row.name)) << row.name;
    EXPECT_TRUE(names.insert(row.name).second) << "name twice: " << row.name;
    // A device may call only a served command, and on the serve host or everywhere, not both.
    if (row.has(RowFlag::device) || row.has(RowFlag::device_on_serve)) {
      EXPECT_NE(row.kind(), Handler::Form::refused) << row.name;
    }
    EXPECT_FALSE(row.has(RowFlag::device) && row.has(RowFlag::device_on_serve)) << row.name;
    // Arguments are snake_case names, each declared once.
    std::set<std::string_view> args;
    for (const auto& a : row.declared()) {
      EXPECT_TRUE(args.insert(a.name).second) << row.name << " " << a.name;
      EXPECT_TRUE(snake_case(a.name)) << row.name << " " << a.name;
    }
    EXPECT_LE(row.declared().size(), kMaxDeclaredArgs) << row.name;
  }
}

TEST(CommandTable, EveryNameIsFoundAndOnlyIt) {
  for (const auto& row : command_table()) EXPECT_EQ(find_command(row.name), &row) << row.name;
  EXPECT_EQ(find_command(" voice_status"), nullptr);
  EXPECT_EQ(find_command("voice_status "), nullptr);
  EXPECT_EQ(find_command("Voice_status"), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
  ASSERT_NE(find_command("voice_status"), nullptr);
  EXPECT_EQ(find_command("voice_status")->name, "voice_status");
}

TEST(CommandTable, DeclaredArguments) {
  auto names = [](std::string_view cmd) {
    std::string out;
    for (const auto& a : find_command(cmd)->declared()) out += std::string(a.name) + ",";
    return out;
  };
  EXPECT_EQ(names("confirm_quit"), "force,");
  EXPECT_EQ(names("set_automation"), "enabled,rotate_token,");
  EXPECT_EQ(names("search_workspace_files"), "agent_id,query,type,sort,limit,thread_id,");
  EXPECT_EQ(names("get_settings"), "");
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
