#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sstream>

#include "base/fs/files.hpp"
#include "desktop/src/app/command_permissions.hpp"
#include "desktop/src/commands/table.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

std::string kind_text(CommandKind kind) {
  switch (kind) {
    case CommandKind::sync: return "sync";
    case CommandKind::async: return "async";
  }
  return "?";
}

std::string arg_type_text(ArgType type) { return std::string(arg_type_word(type)); }

std::string origin_text(const PageOrigin& origin) {
  if (origin.local) return "local";
  const auto& p = origin.remote;
  return fmt::format("{}://{}{}{}", p.scheme, p.host, p.port.empty() ? "" : ":" + p.port, p.path);
}

std::string grants_text(const CommandAccessTable& table, const std::string& command) {
  std::vector<std::string> out;
  if (auto it = table.allowed.find(command); it != table.allowed.end())
    for (const auto& g : it->second) out.push_back(g.window + "@" + origin_text(g.origin));
  return fmt::format("{}", fmt::join(out, ","));
}

// One line per hub command (kind, states, arguments in reading order, who may call it), then
// one per built-in shell command with who may call it, then what a development build adds.
std::string surface_text() {
  auto table = build_command_access(false);
  auto dev = build_command_access(true);
  if (!table || !dev) return "no access table";
  std::ostringstream out;
  for (const auto& spec : command_table()) {
    std::vector<std::string> states, args;
    for (auto s : spec.states) states.emplace_back(state_name(s));
    for (const auto& a : spec.args) args.push_back(fmt::format("{}:{}", a.key, arg_type_text(a.type)));
    out << fmt::format("{} {} states={} args={} windows={}\n", spec.name, kind_text(spec.kind), fmt::join(states, ","),
                       fmt::join(args, ","), grants_text(*table, std::string(spec.name)));
  }
  for (const auto& [name, grants] : table->allowed)
    if (!find_command(name)) out << fmt::format("{} windows={}\n", name, grants_text(*table, name));
  for (const auto& [name, grants] : dev->allowed)
    if (grants_text(*dev, name) != grants_text(*table, name))
      out << fmt::format("dev {} windows={}\n", name, grants_text(*dev, name));
  return out.str();
}

// The whole calling surface of the pages: a change to any command's arguments or to the windows
// that may call it shows here as a changed line.
TEST(CommandRows, TheSurfaceIsTheRecordedOne) {
  auto expected = fs::read_file(testing::source_path(__FILE__).parent_path() / "command_rows_expected.txt");
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(surface_text(), *expected);
}

}  // namespace
}  // namespace pellakin::desktop
