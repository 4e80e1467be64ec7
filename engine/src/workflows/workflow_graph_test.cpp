#include "engine/src/workflows/workflow_graph.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"

namespace pellakin::workflows {
namespace {

Json parsed(std::string_view text) { return json::parse(text).value(); }

TEST(WorkflowGraph, NodesReadWithDefaultsAndWriteInTheirFixedOrder) {
  auto nodes = read_workflow_nodes(parsed(
      R"([{"config":{"text":"hi","target":"notify"},"kind":"message","id":"m","extra":1},)"
      R"({"id":"t","kind":"trigger","x":3,"y":-1.5,"config":{"mode":"schedule","schedule":null}},)"
      R"({"id":"c","kind":"condition","config":{"source":"prev","mode":"equals"}},)"
      R"({"id":"s","kind":"trigger","config":{"mode":"schedule","schedule":{"kind":"interval","everyMinutes":5}}}])"));
  ASSERT_TRUE(nodes) << nodes.error();
  EXPECT_EQ(write_node_body(*nodes),
            R"([{"id":"m","x":0.0,"y":0.0,"kind":"message","config":{"target":"notify","text":"hi"}},)"
            R"({"id":"t","x":3.0,"y":-1.5,"kind":"trigger","config":{"mode":"schedule"}},)"
            R"({"id":"c","x":0.0,"y":0.0,"kind":"condition","config":{"mode":"equals","value":"","source":"prev"}},)"
            R"({"id":"s","x":0.0,"y":0.0,"kind":"trigger","config":{"mode":"schedule","schedule":{"everyMinutes":5,"kind":"interval"}}}])");
  auto schedule = trigger_schedule(*nodes);
  ASSERT_TRUE(schedule);
  EXPECT_EQ(schedule->as<Schedule::Interval>()->every_minutes, 5);
}

TEST(WorkflowGraph, ReadErrorsSayWhatIsWrong) {
  struct Case {
    const char* nodes;
    const char* error;
  } cases[] = {
      {R"([{"id":"n","kind":"notify","config":{}}])",
       "unknown variant `notify`, expected one of `trigger`, `agent`, `condition`, `approval`, `message`, `delay`"},
      {R"([{"id":"c","kind":"condition","config":{"mode":"equals"}}])", "missing field `source`"},
      {R"([{"id":"a","kind":"agent","config":[]}])", "invalid type: sequence, expected struct variant NodeBody::Agent"},
      {R"([{"id":"d","kind":"delay","config":{"minutes":1.5}}])", "invalid type: floating point `1.5`, expected i64"},
      {R"({})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = read_workflow_nodes(parsed(c.nodes));
    ASSERT_FALSE(r) << c.nodes;
    EXPECT_EQ(r.error(), c.error) << c.nodes;
  }
  EXPECT_EQ(read_workflow_edges(parsed(R"([{"id":"e","from":"a","to":"b"}])")).error(), "missing field `label`");
  auto edges = read_workflow_edges(parsed(R"([["e","a","b","yes"]])"));
  ASSERT_TRUE(edges) << edges.error();
  EXPECT_EQ(write_edges_json(*edges), R"([{"id":"e","from":"a","to":"b","label":"yes"}])");
}

TEST(WorkflowGraph, TheWorkflowObjectKeepsItsKeyOrderAndLeavesOutTheNextRun) {
  Workflow w;
  w.id = 4;
  w.name = "w";
  w.version = 2;
  w.created_at = 10;
  w.updated_at = 20;
  w.next_run_at = 99;
  EXPECT_EQ(workflow_json(w),
            R"({"id":4,"name":"w","enabled":false,"version":2,"nodes":[],"edges":[],"createdAt":10,"updatedAt":20,)"
            R"("lastRunAt":null})");
  EXPECT_EQ(json::write(workflow_value(w)),
            R"({"createdAt":10,"edges":[],"enabled":false,"id":4,"lastRunAt":null,"name":"w","nodes":[],"updatedAt":20,)"
            R"("version":2})");
}

// The bytes of a workflow with nodes and edges: every member in its place, coordinates by the
// float rules.
TEST(WorkflowGraph, TheWorkflowObjectWritesItsNodesAndEdges) {
  Workflow w;
  w.id = 7;
  w.name = "n";
  w.enabled = true;
  w.version = 3;
  w.nodes.push_back(WorkflowNode{"t", 1.5, 2, TriggerBody{"manual", std::nullopt}});
  w.nodes.push_back(WorkflowNode{"d", -0.25, 1e16, DelayBody{5}});
  w.edges.push_back(WorkflowEdge{"e", "t", "d", ""});
  w.created_at = 1;
  w.updated_at = 2;
  w.last_run_at = 3;
  EXPECT_EQ(workflow_json(w),
            R"({"id":7,"name":"n","enabled":true,"version":3,"nodes":[{"id":"t","x":1.5,"y":2.0,"kind":"trigger",)"
            R"("config":{"mode":"manual"}},{"id":"d","x":-0.25,"y":1e16,"kind":"delay","config":{"minutes":5}}],)"
            R"("edges":[{"id":"e","from":"t","to":"d","label":""}],"createdAt":1,"updatedAt":2,"lastRunAt":3})");
  EXPECT_EQ(write_node_body(w.nodes),
            R"([{"id":"t","x":1.5,"y":2.0,"kind":"trigger","config":{"mode":"manual"}},)"
            R"({"id":"d","x":-0.25,"y":1e16,"kind":"delay","config":{"minutes":5}}])");
}

}  // namespace
}  // namespace pellakin::workflows
