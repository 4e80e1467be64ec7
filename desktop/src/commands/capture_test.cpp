#include "desktop/src/commands/hub.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/src/capture/project_mention.hpp"
#include "desktop/src/capture/quick_capture.hpp"

namespace pellakin::desktop::capture {
namespace {

using namespace std::chrono;

// 2025-03-05 is a Wednesday.
constexpr year_month_day kWednesday{year(2025), month(3), day(5)};

const std::vector<ProjectPair> kProjects = {
    {"p1", "Home"}, {"p2", "Home Office"}, {"p3", "Café Nord"}, {"p4", "Alpha Bet"}, {"p5", "Alphabet"}};

TEST(ProjectList, AnEntryIsKeptOnlyWithATextIdAndName) {
  struct Case {
    const char* entry;
    std::optional<ProjectPair> pair;
  } cases[] = {
      {R"({"id":"p1","name":"Home","status":"active"})", ProjectPair{"p1", "Home"}},
      {R"({"id":"p1","name":null})", std::nullopt},
      {R"({"id":7,"name":"Home"})", std::nullopt},
      {R"({"name":"Home"})", std::nullopt},
      {R"(["p1","Home"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = project_pair(*json::parse(c.entry));
    EXPECT_EQ(got.has_value(), c.pair.has_value()) << c.entry;
    if (got && c.pair) {
      EXPECT_EQ(got->id, c.pair->id) << c.entry;
      EXPECT_EQ(got->name, c.pair->name) << c.entry;
    }
  }
}

TEST(QuickCaptureParser, ReadsKindProjectTagsAndDueWords) {
  struct Case {
    std::string text;
    ItemKind hint;
    ItemKind kind;
    std::string title;
    std::optional<std::string> project;
    std::vector<std::string> tags;
    std::optional<std::string> due;
    std::vector<std::string> warnings = {};
  };
  const std::vector<Case> cases = {
      {"note: Pick up keys", ItemKind::task, ItemKind::note, "Pick up keys", {}, {}, {}},
      {"  NOTE : x", ItemKind::task, ItemKind::note, "x", {}, {}, {}},
      {"meeting: 10:30", ItemKind::note, ItemKind::note, "meeting: 10:30", {}, {}, {}},
      {"@home fix", ItemKind::task, ItemKind::task, "fix", "p1", {}, {}},
      {"@off fix", ItemKind::task, ItemKind::task, "fix", "p2", {}, {}},
      {"@cafe fix", ItemKind::task, ItemKind::task, "fix", "p3", {}, {}},
      {"@alphabet x", ItemKind::task, ItemKind::task, "x", "p4", {}, {}},
      {"@alpha x", ItemKind::task, ItemKind::task, "x", "p4", {}, {}},
      {"@home a @office", ItemKind::task, ItemKind::task, "a @office", "p1", {}, {}},
      {"@nowhere fix the sink", ItemKind::task, ItemKind::task, "@nowhere fix the sink", {}, {}, {},
       {"No project matches @nowhere"}},
      {"@nowhere x @home", ItemKind::task, ItemKind::task, "@nowhere x", "p1", {}, {}},
      {"#Work #work #ünïcode #a-b_c #c++ " + std::string(41, 't'), ItemKind::link, ItemKind::link,
       "#c++ " + std::string(41, 't'), {}, {"work", "ünïcode", "a-b_c"}, {}},
      {"link: x.io #" + std::string(41, 'a'), ItemKind::task, ItemKind::link, "x.io #" + std::string(41, 'a'), {}, {}, {}},
      {"fix #urgent", ItemKind::task, ItemKind::task, "fix #urgent", {}, {}, {}},
      {"a !wed", ItemKind::task, ItemKind::task, "a", {}, {}, "2025-03-12"},
      {"a !thu", ItemKind::task, ItemKind::task, "a", {}, {}, "2025-03-06"},
      {"a !TODAY", ItemKind::task, ItemKind::task, "a", {}, {}, "2025-03-05"},
      {"a !tmrw", ItemKind::task, ItemKind::task, "a", {}, {}, "2025-03-06"},
      {"a !2024-02-29", ItemKind::task, ItemKind::task, "a", {}, {}, "2024-02-29"},
      {"a !2025-02-30 !someday !", ItemKind::task, ItemKind::task, "a !2025-02-30 !someday !", {}, {}, {}},
      {"a !fri !mon", ItemKind::task, ItemKind::task, "a !mon", {}, {}, "2025-03-07"},
      {"a !today", ItemKind::note, ItemKind::note, "a !today", {}, {}, {}},
      {"a \t  b\n c", ItemKind::task, ItemKind::task, "a b c", {}, {}, {}},
      {" \t ", ItemKind::task, ItemKind::task, "", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = parse_quick_capture(c.text, c.hint, kProjects, kWednesday);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.project ? std::optional(p.project->id) : std::nullopt, c.project);
    EXPECT_EQ(p.tags, c.tags);
    EXPECT_EQ(p.due, c.due);
    EXPECT_EQ(p.warnings, c.warnings);
  }
  // With Alphabet and Alphabets, the shorter name wins among prefixes.
  const std::vector<ProjectPair> alphas = {{"a2", "Alphabets"}, {"a1", "Alphabet"}};
  EXPECT_EQ(parse_quick_capture("@alpha", ItemKind::task, alphas, kWednesday).project->id, "a1");
}

TEST(QuickCaptureRequest, BuildsEachKindsBodyOrRefuses) {
  struct Case {
    std::string text;
    std::optional<std::string> default_project;
    std::string expected;  // the payload, or the refusal
  };
  const std::string long_task(500, 'e');
  const std::vector<Case> cases = {
      {"", {}, "Type a task title"},
      {"note:", {}, "Type the note"},
      {long_task, {}, R"({"method":"POST","path":"/tasks","body":{"title":")" + long_task + R"("}})"},
      {long_task + "e", {}, "Task titles are 500 characters at most"},
      {"task: " + [] { std::string s; for (int i = 0; i < 500; ++i) s += "é"; return s; }(), {}, "ok-prefix"},
      {"@home Fix door !2025-03-05", {}, R"({"method":"POST","path":"/tasks","body":{"title":"Fix door","project_id":"p1","due_date":"2025-03-05"}})"},
      {"note: buy milk", {}, "Notes need a project: add @project, or pick a default project in the tray"},
      {"note: buy milk", "zz", R"({"method":"POST","path":"/projects/zz/notes","body":{"content":"buy milk"}})"},
      {"note: buy milk", "a/../b?c", R"({"method":"POST","path":"/projects/a%2F..%2Fb%3Fc/notes","body":{"content":"buy milk"}})"},
      {"note: @home Fix door !today", "zz", R"({"method":"POST","path":"/projects/p1/notes","body":{"content":"Fix door !today"}})"},
      {R"(contact: "Ann Lee" <Ann@Example.COM> #vip)", {}, R"({"method":"POST","path":"/contacts","body":{"email":"ann@example.com","name":"Ann Lee","tags":["vip"]}})"},
      {"contact: Smith, John; j@x.io,", {}, R"({"method":"POST","path":"/contacts","body":{"email":"j@x.io","name":"Smith, John;"}})"},
      {"contact: <nope> Bo", {}, R"({"method":"POST","path":"/contacts","body":{"name":"<nope> Bo"}})"},
      {"contact: a@b.co", {}, R"({"method":"POST","path":"/contacts","body":{"email":"a@b.co"}})"},
      {"contact: #x", {}, R"(Type a name, an email, or "Name <email>")"},
      {"link: read example.com/a later", {}, R"({"method":"POST","path":"/links","body":{"destination_url":"https://example.com/a","title":"read later"}})"},
      {"link: HTTPS://a.io ftp://b.io me@c.io http://localhost:8080/x", {}, R"({"method":"POST","path":"/links","body":{"destination_url":"http://localhost:8080/x","title":"HTTPS://a.io ftp://b.io me@c.io"}})"},
      {"link: e.g.", {}, R"({"method":"POST","path":"/links","body":{"destination_url":"https://e.g."}})"},
      {"link: nodots here", {}, "Paste a web address to shorten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_quick_capture(c.text, ItemKind::task, kProjects, kWednesday);
    const auto request = build_capture_request(parsed, c.default_project);
    if (c.expected == "ok-prefix") {
      EXPECT_TRUE(request);
    } else if (c.expected.starts_with("{")) {
      ASSERT_TRUE(request) << request.error();
      EXPECT_EQ(json::write(*request), c.expected);
    } else {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error(), c.expected);
    }
  }
  EXPECT_FALSE(looks_like_email("a@b."));
  EXPECT_FALSE(looks_like_email("a@.b.c"));
  EXPECT_FALSE(looks_like_email("a@b@c.d"));
  EXPECT_FALSE(looks_like_email("a b@c.d"));
}

TEST(QuickCapturePreview, FilesNotesUnderTheDefaultProjectOnlyWhenItIsListed) {
  const std::vector<ProjectPair> home = {{"p7", "Home"}};
  auto preview = [&](std::string text, std::optional<std::string> kind, std::optional<std::string> def,
                     const std::vector<ProjectPair>& projects) {
    return json::write(capture_preview_json(text, kind, projects, def, kWednesday));
  };
  EXPECT_EQ(preview("idea", "Note ", "p7", home),
            R"({"kind":"note","text":"idea","project":null,"tags":[],"due":null,"warnings":[],)"
            R"("effective_project":{"id":"p7","name":"Home"},"error":null})");
  EXPECT_EQ(preview("idea", "memo", "p7", home),
            R"({"kind":"task","text":"idea","project":null,"tags":[],"due":null,"warnings":[],)"
            R"("effective_project":null,"error":null})");
  // A default id missing from the list still satisfies the check.
  EXPECT_EQ(preview("idea", "note", "gone", home),
            R"({"kind":"note","text":"idea","project":null,"tags":[],"due":null,"warnings":[],)"
            R"("effective_project":null,"error":null})");
  EXPECT_EQ(preview("  ", "note", {}, home),
            R"({"kind":"note","text":"","project":null,"tags":[],"due":null,"warnings":[],)"
            R"("effective_project":null,"error":null})");
  EXPECT_EQ(preview("@nosuch idea", "note", {}, {}),
            R"({"kind":"note","text":"@nosuch idea","project":null,"tags":[],"due":null,)"
            R"("warnings":["No project matches @nosuch"],"effective_project":null,)"
            R"("error":"Notes need a project: add @project, or pick a default project in the tray"})");
}

}  // namespace
}  // namespace pellakin::desktop::capture
