#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "desktop/src/account/project_list.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/commands/hub.hpp"
#include "desktop/src/tracker/service_sync/time_state.hpp"
#include "desktop/src/video/video_state.hpp"
#include "desktop/src/voice/voice_state.hpp"
#include "desktop/testing/script_shell.hpp"

namespace pellakin::desktop {
namespace {

// The replies a call got: every one is kept, so a second reply would show.
struct Replies {
  std::mutex mutex;
  std::vector<Result<Json>> got;
  std::promise<void> first;
  ReplyChannel channel() {
    return ReplyChannel([this](Result<Json> r) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(r));
      if (got.size() == 1) first.set_value();
    });
  }
  Result<Json> wait() {
    auto ready = first.get_future();
    if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::unexpected("no reply");
    std::lock_guard lock(mutex);
    return got.front();
  }
};

// The command table's rows, each with a body that only says it ran, until a test gives it another.
std::vector<CommandSpec> stand_in_rows() {
  std::vector<CommandSpec> rows(command_table().begin(), command_table().end());
  for (auto& row : rows)
    row.body = SyncBody([name = std::string(row.name)](const CommandInputs&) -> Result<Json> { return Json(name + " ran"); });
  return rows;
}

struct HubFixture : ::testing::Test {
  testing::ScriptShell shell{"/nonexistent/script.sock"};
  std::vector<CommandSpec> rows = stand_in_rows();

  void set_body(std::string_view name, CommandBody body) {
    for (auto& row : rows)
      if (row.name == name) row.body = std::move(body);
  }

  // Dispatches one call and waits for its one reply.
  Result<Json> call(const std::string& command, Json args = Json::object()) {
    Replies replies;
    CommandHub hub(rows);
    bool known = hub.dispatch(shell, InvokeCall{"tray", command, std::move(args), replies.channel()});
    EXPECT_TRUE(known) << command;
    auto out = replies.wait();
    std::lock_guard lock(replies.mutex);
    EXPECT_EQ(replies.got.size(), 1u) << command;
    return out;
  }
};

// Which commands there are and how each runs is the recorded surface (command_rows_test.cpp).
TEST(CommandTable, HoldsEachNameOnceAndMatchesWholeNamesOnly) {
  std::set<std::string_view> names;
  for (const auto& spec : command_table()) EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
  ASSERT_NE(find_command("app_info"), nullptr);
  for (const char* near : {"App_info", "app_info ", "appinfo", "app_inf", ""}) EXPECT_EQ(find_command(near), nullptr) << near;
}

TEST_F(HubFixture, AnUnknownNameIsLeftToTheShellUnanswered) {
  Replies replies;
  {
    auto channel = replies.channel();
    EXPECT_FALSE(CommandHub().dispatch(shell, InvokeCall{"tray", "App_info", Json::object(), channel}));
    std::lock_guard lock(replies.mutex);
    EXPECT_TRUE(replies.got.empty());
  }
}

TEST_F(HubFixture, StatesComeFirstThenArgumentsInTableOrder) {
  // Before the state is registered, even good arguments get the state refusal.
  auto early = call("queue_retry", {{"id", "q1"}});
  EXPECT_EQ(early.error(), "command queue_retry needs the state AppState, which is not registered");
  shell.managed().manage(std::make_shared<AppState>(), "AppState");
  EXPECT_EQ(call("queue_retry", {{"id", "q1"}}).error(),
            "command queue_retry needs the state UploadState, which is not registered");
  shell.managed().manage(std::make_shared<UploadState>(), "UploadState");
  shell.managed().manage(std::make_shared<tracker::TimeState>(), "TimeState");

  auto missing = call("queue_retry");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `id` for command `queue_retry`: command queue_retry missing required key id");
  EXPECT_EQ(call("queue_retry", {{"id", 5}}).error(),
            "invalid args `id` for command `queue_retry`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(call("queue_retry", {{"id", nullptr}}).error(),
            "invalid args `id` for command `queue_retry`: invalid type: null, expected a string");
  // The body runs once the inputs are read.
  EXPECT_EQ(*call("queue_retry", {{"id", "q1"}}), Json("queue_retry ran"));
  // The first bad argument is the one named.
  EXPECT_NE(call("time_set_browser", {{"on", "yes"}}).error().find("missing required key bundle"), std::string::npos);
  EXPECT_NE(call("time_set_browser", {{"bundle", "b"}, {"on", "yes"}}).error().find("invalid args `on` for command `time_set_browser`"),
            std::string::npos);
  // Arguments that are not an object lack every key; a command that reads none does not mind.
  EXPECT_EQ(call("queue_retry", Json::array({1})).error(),
            "invalid args `id` for command `queue_retry`: command queue_retry missing required key id");
  EXPECT_EQ(*call("time_resume", "bytes"), Json("time_resume ran"));
}

TEST_F(HubFixture, BodiesGetTheReadArgumentsAndReplyOnce) {
  shell.managed().manage(std::make_shared<AppState>(), "AppState");
  shell.managed().manage(std::make_shared<UploadState>(), "UploadState");
  shell.managed().manage(std::make_shared<tracker::TimeState>(), "TimeState");
  std::vector<std::optional<std::string>> maps;
  set_body("time_set_project_map", SyncBody([&](const CommandInputs& in) -> Result<Json> {
    maps.push_back(in.optional_text("projectId"));
    return Json{{"key", in.text("key")}};
  }));
  set_body("queue_retry", SyncBody([](const CommandInputs&) -> Result<Json> { return Json(nullptr); }));
  set_body("time_resume", SyncBody([](const CommandInputs&) -> Result<Json> { throw std::runtime_error("disk gone"); }));

  EXPECT_EQ(*call("time_set_project_map", {{"key", "k"}}), (Json{{"key", "k"}}));
  EXPECT_EQ(*call("time_set_project_map", {{"key", "k"}, {"projectId", nullptr}}), (Json{{"key", "k"}}));
  EXPECT_EQ(*call("time_set_project_map", {{"key", "k"}, {"projectId", "p"}, {"other", 1}}), (Json{{"key", "k"}}));
  EXPECT_EQ(maps, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "p"}));
  // Keys the command does not read are ignored; nothing is JSON null, not an empty reply.
  EXPECT_EQ(*call("queue_retry", {{"id", "q"}, {"extra", true}}), Json(nullptr));
  EXPECT_EQ(call("time_resume").error(), "command failed: disk gone");
}

// A body that reads a key its row does not declare is a fault of the body: the call fails,
// whatever the caller sent, in place of a silent "" or false.
TEST_F(HubFixture, ABodyReadingAnUndeclaredKeyFailsTheCall) {
  shell.managed().manage(std::make_shared<AppState>(), "AppState");
  shell.managed().manage(std::make_shared<UploadState>(), "UploadState");
  shell.managed().manage(std::make_shared<ProjectListState>(), "ProjectListState");
  using Read = std::function<void(const CommandInputs&)>;
  const std::vector<std::pair<const char*, Read>> reads = {
      {"text", [](const CommandInputs& in) { (void)in.text("ids"); }},
      {"optional_text", [](const CommandInputs& in) { (void)in.optional_text("ids"); }},
      {"flag", [](const CommandInputs& in) { (void)in.flag("ids"); }},
      {"whole", [](const CommandInputs& in) { (void)in.whole("ids"); }},
      {"texts", [](const CommandInputs& in) { (void)in.texts("ids"); }},
      {"progress", [](const CommandInputs& in) { (void)in.progress("ids"); }},
      {"value", [](const CommandInputs& in) { (void)in.value("ids"); }},
  };
  for (const auto& [what, read] : reads) {
    set_body("queue_retry", SyncBody([read](const CommandInputs& in) -> Result<Json> {
      read(in);
      return Json(in.text("id"));
    }));
    EXPECT_EQ(call("queue_retry", {{"id", "q"}, {"ids", "sent anyway"}}).error(),
              "command failed: command queue_retry reads argument ids: not declared")
        << what;
  }
  // The same in a task, and the declared keys still read.
  set_body("list_projects", SyncBody([](const CommandInputs& in) -> Result<Json> { return Json(in.flag("force")); }));
  EXPECT_EQ(call("list_projects", {{"refresh", true}, {"force", true}}).error(),
            "command failed: command list_projects reads argument force: not declared");
  set_body("list_projects", SyncBody([](const CommandInputs& in) -> Result<Json> { return Json(in.flag("refresh")); }));
  EXPECT_EQ(*call("list_projects", {{"refresh", true}}), Json(true));
}

// A getter of another type than the row declares is a fault of the body, as an undeclared key
// is; a form the body reads itself (owned) is checked by the getter that reads it, with the
// reader's words for a wrong type.
TEST_F(HubFixture, ABodyReadsAnArgumentOnlyAsItsDeclaredType) {
  rows.push_back(CommandSpec{"probe", CommandKind::sync, {}, {{"id", ArgType::text}, {"mode", ArgType::owned}},
                             CommandBody{}, {CallerWindow::tray}});
  using Read = std::function<Json(const CommandInputs&)>;
  const struct {
    Read read;
    Json args;
    std::string error;  // empty: the call succeeds
  } cases[] = {
      {[](const CommandInputs& in) { return Json(in.flag("id")); }, {{"id", "q"}},
       "command failed: command probe reads argument id as boolean: declared text"},
      {[](const CommandInputs& in) { return Json(in.whole("id")); }, {{"id", "q"}},
       "command failed: command probe reads argument id as whole: declared text"},
      {[](const CommandInputs& in) { return Json(in.texts("id")); }, {{"id", "q"}},
       "command failed: command probe reads argument id as texts: declared text"},
      {[](const CommandInputs& in) { return Json(in.optional_text("id").value_or("")); }, {{"id", "q"}}, ""},
      {[](const CommandInputs& in) { return in.value("id"); }, {{"id", "q"}}, ""},
      {[](const CommandInputs& in) { return Json(in.flag("mode")); }, {{"id", "q"}, {"mode", "yes"}},
       "command failed: invalid args `mode` for command `probe`: invalid type: string \"yes\", expected a boolean"},
      {[](const CommandInputs& in) { return Json(in.whole("mode")); }, {{"id", "q"}, {"mode", -1}},
       "command failed: invalid args `mode` for command `probe`: invalid value: integer `-1`, expected u32"},
      {[](const CommandInputs& in) { return Json(in.flag("mode")); }, {{"id", "q"}, {"mode", true}}, ""},
      {[](const CommandInputs& in) { return Json(in.flag("mode")); }, {{"id", "q"}}, ""},
  };
  for (const auto& c : cases) {
    set_body("probe", SyncBody([read = c.read](const CommandInputs& in) -> Result<Json> { return read(in); }));
    auto r = call("probe", c.args);
    if (c.error.empty()) EXPECT_TRUE(r) << c.args.dump() << ": " << r.error();
    else EXPECT_EQ(r ? std::string("<succeeded>") : r.error(), c.error) << c.args.dump();
  }
}

TEST_F(HubFixture, WholeNumbersAreUnsigned32BitIntegers) {
  shell.managed().manage(std::make_shared<AppState>(), "AppState");
  shell.managed().manage(std::make_shared<tracker::TimeState>(), "TimeState");
  std::vector<uint32_t> seen;
  set_body("focus_start", SyncBody([&](const CommandInputs& in) -> Result<Json> {
    seen.push_back(in.whole("plannedMinutes"));
    return Json(nullptr);
  }));
  for (const char* bad : {"5.5", "-1", "4294967296", "7.0", "\"7\"", "null"}) {
    auto out = call("focus_start", {{"plannedMinutes", Json::parse(bad)}});
    ASSERT_FALSE(out) << bad;
    EXPECT_NE(out.error().find("invalid args `plannedMinutes` for command `focus_start`: "), std::string::npos) << bad;
  }
  EXPECT_TRUE(call("focus_start", {{"plannedMinutes", 0}}));
  EXPECT_TRUE(call("focus_start", {{"plannedMinutes", 4294967295u}}));
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 4294967295u}));
}

TEST_F(HubFixture, AsyncCommandsRunAsTasksEachWithItsOwnReply) {
  shell.managed().manage(std::make_shared<AppState>(), "AppState");
  shell.managed().manage(std::make_shared<ProjectListState>(), "ProjectListState");
  // Both calls are held until both have started: neither waits for the other.
  std::promise<void> both;
  auto released = both.get_future().share();
  std::atomic<int> started{0};
  set_body("list_projects", SyncBody([&, released](const CommandInputs& in) -> Result<Json> {
    if (++started == 2) both.set_value();
    if (released.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::unexpected("alone");
    return Json{{"refresh", in.flag("refresh")}};
  }));
  CommandHub hub(rows);
  Replies a, b;
  EXPECT_TRUE(hub.dispatch(shell, InvokeCall{"tray", "list_projects", {{"refresh", true}}, a.channel()}));
  EXPECT_TRUE(hub.dispatch(shell, InvokeCall{"tray", "list_projects", {{"refresh", false}}, b.channel()}));
  EXPECT_EQ(*a.wait(), (Json{{"refresh", true}}));
  EXPECT_EQ(*b.wait(), (Json{{"refresh", false}}));
  // An async command's refusals come through its task's reply.
  EXPECT_EQ(call("list_projects").error(),
            "invalid args `refresh` for command `list_projects`: command list_projects missing required key refresh");
  EXPECT_EQ(call("video_status").error(), "command video_status needs the state VideoState, which is not registered");
  EXPECT_EQ(*call("update_check"), Json("update_check ran"));
  // A task body answers when it ends.
  set_body("update_check", AsyncBody([](CommandInputs in) -> rt::Task<Result<Json>> { co_return Json(in.window()); }));
  EXPECT_EQ(*call("update_check"), Json("tray"));
  // A progress argument must be a channel handle the page made.
  shell.managed().manage(std::make_shared<video::VideoState>(), "VideoState");
  Json proxy = {{"projectId", "p"}, {"mediaId", "m"}, {"quality", "low"}};
  // Text of another form is the shell's channel refusal; any other value the reader's.
  for (const char* bad : {"7", "__CHANNEL__:", "__CHANNEL__:x1", "__CHANNEL__:12345678901234567890"}) {
    proxy["onProgress"] = bad;
    EXPECT_EQ(call("video_proxy", proxy).error(),
              fmt::format("invalid channel value `{}`, expected a string in the form `__CHANNEL__:ID`", bad));
  }
  proxy["onProgress"] = 7;
  EXPECT_EQ(call("video_proxy", proxy).error(),
            "invalid args `onProgress` for command `video_proxy`: invalid type: integer `7`, expected a string");
  proxy["onProgress"] = "__CHANNEL__:7";
  EXPECT_EQ(*call("video_proxy", proxy), Json("video_proxy ran"));
}

TEST_F(HubFixture, EveryRowNeedsABodyOfAFormItsKindTakes) {
  EXPECT_NO_THROW(CommandHub());
  set_body("queue_retry", AsyncBody([](CommandInputs) -> rt::Task<Result<Json>> { co_return Json(nullptr); }));
  EXPECT_THROW(CommandHub{rows}, std::logic_error);
  rows = stand_in_rows();
  set_body("list_projects", SyncBody());
  EXPECT_THROW(CommandHub{rows}, std::logic_error);
}

TEST(ReplyChannel, OneReplyAndAnAnswerWhenDroppedUnanswered) {
  std::vector<Result<Json>> got;
  {
    ReplyChannel channel([&](Result<Json> r) { got.push_back(std::move(r)); });
    auto copy = channel;
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error(), kNoAnswer);
  got.clear();
  {
    ReplyChannel channel([&](Result<Json> r) { got.push_back(std::move(r)); });
    EXPECT_TRUE(channel.send(Json(1)));
    EXPECT_FALSE(channel.send(Json(2)));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0], Json(1));
}

}  // namespace
}  // namespace pellakin::desktop
