#include "engine/src/memory/section_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>

#include "engine/src/memory/sections.hpp"
#include "engine/testing/admin_engine.hpp"

namespace pellakin::memory {
namespace {

using pellakin::testing::AdminEngine;

TEST(MergeOrder, RequestedFirstOnceEachThenTheRestInCurrentOrder) {
  using V = std::vector<int64_t>;
  EXPECT_EQ(merge_order(V{3, 3, 99, 1}, V{1, 2, 3}), (V{3, 1, 2}));
  EXPECT_EQ(merge_order(V{}, V{1, 2, 3}), (V{1, 2, 3}));
  EXPECT_EQ(merge_order(V{5}, V{}), V{});
  using S = std::vector<std::string>;
  EXPECT_EQ(merge_order(S{"c", "C"}, S{"a", "b", "c"}), (S{"c", "a", "b"}));
}

class Sections : public ::testing::Test {
 protected:
  Json create(const std::string& name) { return engine.ok("create_section", json::write(Json{{"name", name}})); }
  // id:position pairs of the listed sections.
  std::string order() {
    std::string out;
    for (const auto& s : engine.ok("list_sections", "{}"))
      out += std::to_string(s["id"].get<int64_t>()) + ":" + std::to_string(s["position"].get<int64_t>()) + " ";
    return out;
  }
  std::string agent(const std::string& name) {
    return engine.ok("create_agent", json::write(Json{{"name", name}, {"provider", "claude"}}))["id"];
  }
  std::vector<std::string> agent_events() {
    std::vector<std::string> ids;
    for (const auto& e : engine.events("agent://agent")) ids.push_back(e["id"]);
    return ids;
  }
  AdminEngine engine;
};

TEST_F(Sections, NamesAreTrimmedCheckedAndKept) {
  EXPECT_EQ(*engine.call("list_sections"), "[]");
  EXPECT_EQ(*engine.call("create_section", R"({"name":"  Work  "})"),
            R"({"id":1,"name":"Work","position":0,"collapsed":false,"parentId":null})");
  EXPECT_EQ(engine.error("create_section", R"({"name":"   "})"), "Section name is required");
  EXPECT_EQ(create(std::string(60, 'n'))["name"], std::string(60, 'n'));
  EXPECT_EQ(engine.error("create_section", json::write(Json{{"name", std::string(61, 'n')}})), "Section name is too long");
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xF0\x9F\x93\x81";
  EXPECT_EQ(create(wide)["position"], 2);

  EXPECT_EQ(engine.ok("rename_section", R"({"id":1,"name":" Home "})")["name"], "Home");
  Json folded = engine.ok("set_section_collapsed", R"({"id":1,"collapsed":true})");
  EXPECT_EQ(folded["collapsed"], true);
  EXPECT_EQ(folded["position"], 0);
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
           {"rename_section", R"({"id":42,"name":"x"})"},
           {"set_section_collapsed", R"({"id":42,"collapsed":false})"},
           {"delete_section", R"({"id":42})"}}) {
    EXPECT_EQ(engine.error(cmd, args), "Unknown section") << cmd;
  }
  EXPECT_EQ(engine.error("set_section_collapsed", R"({"id":1,"collapsed":1})"),
            "invalid args `collapsed` for command `set_section_collapsed`: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(engine.value<std::string>("SELECT group_concat(name, ',') FROM sections WHERE id = 1"), "Home");
}

TEST_F(Sections, ReorderMergesTheRequestAndRenumbersFromZero) {
  create("one");
  create("two");
  create("three");
  auto reordered = engine.ok("reorder_sections", R"({"ids":[3,3,99,1]})");
  ASSERT_EQ(reordered.size(), 3u);
  EXPECT_EQ(order(), "3:0 1:1 2:2 ");
  EXPECT_EQ(reordered[0]["id"], 3);

  ASSERT_EQ(*engine.call("delete_section", R"({"id":1})"), "null");
  EXPECT_EQ(order(), "3:0 2:2 ");  // the gap stays
  engine.ok("reorder_sections", R"({"ids":[]})");
  EXPECT_EQ(order(), "3:0 2:1 ");
  // Ties in position list by id.
  engine.exec("UPDATE sections SET position = 7");
  EXPECT_EQ(order(), "2:7 3:7 ");

  EXPECT_EQ(engine.error("reorder_sections", R"({"ids":["3"]})"),
            "invalid args `ids` for command `reorder_sections`: invalid type: string \"3\", expected i64");
  EXPECT_EQ(engine.error("reorder_sections", R"({"ids":[1.5]})"),
            "invalid args `ids` for command `reorder_sections`: invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(engine.error("reorder_sections", "{}"),
            "invalid args `ids` for command `reorder_sections`: command reorder_sections missing required key ids");
  EXPECT_EQ(order(), "2:7 3:7 ");
}

TEST_F(Sections, DeletingMovesChildrenUpAndFreesItsAgents) {
  auto parent = create("parent")["id"].get<int64_t>();
  auto doomed = create("doomed")["id"].get<int64_t>();
  auto child_a = create("child a")["id"].get<int64_t>();
  auto child_b = create("child b")["id"].get<int64_t>();
  auto grandchild = create("grandchild")["id"].get<int64_t>();
  engine.exec_args("UPDATE sections SET parent_id = ?1 WHERE id = ?2", parent, doomed);
  engine.exec_args("UPDATE sections SET parent_id = ?1 WHERE id IN (?2, ?3)", doomed, child_a, child_b);
  engine.exec_args("UPDATE sections SET parent_id = ?1 WHERE id = ?2", child_a, grandchild);
  std::string a = agent("A"), b = agent("B"), c = agent("C");
  for (const auto& id : {a, b})
    engine.ok("update_agent", json::write(Json{{"id", id}, {"sectionId", doomed}}));
  engine.ok("update_agent", json::write(Json{{"id", c}, {"sectionId", parent}}));
  engine.clear_events();

  EXPECT_EQ(*engine.call("delete_section", json::write(Json{{"id", doomed}})), "null");
  auto sections = engine.ok("list_sections", "{}");
  ASSERT_EQ(sections.size(), 4u);
  std::map<int64_t, Json> parents;
  for (const auto& s : sections) parents[s["id"]] = s["parentId"];
  EXPECT_EQ(parents[child_a], parent);
  EXPECT_EQ(parents[child_b], parent);
  EXPECT_EQ(parents[grandchild], child_a);
  EXPECT_TRUE(parents[parent].is_null());
  auto events = agent_events();
  std::sort(events.begin(), events.end());
  std::vector<std::string> freed{a, b};
  std::sort(freed.begin(), freed.end());
  EXPECT_EQ(events, freed);
  for (const auto& e : engine.events("agent://agent")) EXPECT_TRUE(e["sectionId"].is_null());
  EXPECT_EQ(engine.value<int64_t>("SELECT section_id FROM agents WHERE id = ?1", c), parent);

  // A top-level section's children become top-level.
  ASSERT_EQ(*engine.call("delete_section", json::write(Json{{"id", parent}})), "null");
  for (const auto& s : engine.ok("list_sections", "{}")) {
    if (s["id"] != grandchild) {
      EXPECT_TRUE(s["parentId"].is_null()) << json::write(s);
    }
  }
}

TEST_F(Sections, NestingStaysWithinThreeLevelsAndNeverLoops) {
  // Chain a > b > c (three levels), a lone section d, and e with child f (height 2).
  std::map<std::string, int64_t> id;
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) id[name] = create(name)["id"].get<int64_t>();
  auto move = [&](const std::string& s, std::optional<std::string> parent) {
    Json args{{"id", id[s]}, {"parentId", parent ? Json(id[*parent]) : Json()}};
    return engine.call("set_section_parent", json::write(args));
  };
  auto parent_of = [&](const std::string& s) {
    return engine.scalar("SELECT IFNULL(parent_id, 'top') FROM sections WHERE id = ?1", id[s]);
  };
  ASSERT_TRUE(move("b", "a"));
  ASSERT_TRUE(move("c", "b"));  // level 2 + height 1
  ASSERT_TRUE(move("f", "e"));
  struct Case {
    std::string section, parent;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"d", "c", false},  // level 3 + 1
           {"e", "a", true},   // level 1 + height 2
           {"e", "b", false},  // level 2 + height 2
           {"a", "d", false},  // level 1 + height 3
           {"a", "a", false},  // itself
           {"a", "c", false},  // its own descendant
       }) {
    const std::string before = parent_of(c.section);
    auto reply = move(c.section, c.parent);
    EXPECT_EQ(reply.has_value(), c.allowed) << c.section << " under " << c.parent;
    if (c.allowed) {
      EXPECT_EQ(parent_of(c.section), std::to_string(id[c.parent]));
    } else {
      EXPECT_EQ(reply.error(), "Invalid section parent") << c.section << " under " << c.parent;
      EXPECT_EQ(parent_of(c.section), before);
    }
  }
  // Back to the top, children and all; the reply is the whole list in position order.
  auto top = move("e", std::nullopt);
  ASSERT_TRUE(top) << top.error();
  auto list = *json::parse(*top);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[4]["id"], id["e"]);
  EXPECT_TRUE(list[4]["parentId"].is_null());
  EXPECT_EQ(list[5]["parentId"], id["e"]);
  EXPECT_EQ(*top, *engine.call("list_sections"));

  EXPECT_EQ(engine.error("set_section_parent", json::write(Json{{"id", id["d"]}, {"parentId", 999}})),
            "Invalid section parent");
  EXPECT_EQ(engine.error("set_section_parent", R"({"id":999})"), "Unknown section");
  // Stored parents that already loop are refused rather than walked for ever.
  engine.exec_args("UPDATE sections SET parent_id = ?1 WHERE id = ?2", id["b"], id["a"]);
  EXPECT_EQ(engine.error("set_section_parent", json::write(Json{{"id", id["d"]}, {"parentId", id["a"]}})),
            "Invalid section parent");
  EXPECT_EQ(parent_of("d"), "top");
}

TEST_F(Sections, AgentsReorderAcrossSectionsAndOnlyMovedOnesAreAnnounced) {
  std::string a = agent("A"), b = agent("B"), c = agent("C");
  engine.clear_events();
  auto list = engine.ok("reorder_agents", json::write(Json{{"ids", {c, "nobody", c}}}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], c);
  EXPECT_EQ(list[1]["id"], a);
  EXPECT_EQ(list[2]["id"], b);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list[i]["position"], i);
  EXPECT_EQ(agent_events(), (std::vector<std::string>{c, a, b}));

  engine.clear_events();
  EXPECT_EQ(engine.ok("reorder_agents", json::write(Json{{"ids", {c}}})), list);
  EXPECT_TRUE(agent_events().empty());

  // Only the two that swapped places are announced.
  engine.ok("reorder_agents", json::write(Json{{"ids", {a, c}}}));
  EXPECT_EQ(agent_events(), (std::vector<std::string>{a, c}));
  EXPECT_EQ(engine.error("reorder_agents", R"({"ids":[1]})"),
            "invalid args `ids` for command `reorder_agents`: invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace pellakin::memory
