/*
 * Checks the graph through its public methods, mostly by pairing the cycle test with the sort on
 * the same small graph. Sort results are compared by relative position where several orders would
 * be valid, and exactly where the first-in-first-out rule fixes one. The last test adds edges from
 * several threads at once.
 */
#include "pkg/graph/dag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace ow::graph {
namespace {

using Graph = DAG<std::string>;
using Names = std::vector<std::string>;

// The position of each vertex in `order`.
size_t Pos(const Names& order, const std::string& v) {
  // A vertex that is not in the order gets order.size(), one past the last real position.
  return static_cast<size_t>(std::find(order.begin(), order.end(), v) - order.begin());
}

TEST(Graph, EmptyGraph) {
  auto g = New<std::string>();
  EXPECT_EQ(g->Length(), 0u);
  EXPECT_TRUE(g->VerticesList().empty());
  EXPECT_FALSE(g->HasCycles());
  auto sorted = g->TopographicalSort();
  EXPECT_TRUE(sorted.order.empty());
  // An empty graph has no vertex to start from, so the sort reports a cycle although HasCycles
  // says there is none.
  ASSERT_FALSE(sorted.status);
  EXPECT_TRUE(sorted.status.error().Is(kCycles));
  EXPECT_EQ(sorted.status.error().Text(), "dag cycles detected");
}

TEST(Graph, SelfEdgeAddsOnlyTheVertex) {
  Graph g;
  g.AddEdge("v", "v");
  EXPECT_EQ(g.Length(), 1u);
  EXPECT_FALSE(g.HasCycles());
  auto d = g.Descendents("v");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
}

// The doubled edge gives b an in-degree of 2. Placing a lowers it twice, and b is queued once,
// when it reaches 0.
TEST(Graph, RepeatedEdgeIsKeptAndOrderedOnce) {
  Graph g;
  g.AddEdge("a", "b");
  g.AddEdge("a", "b");
  EXPECT_EQ(g.Descendents("a").value(), (Names{"b", "b"}));
  auto sorted = g.TopographicalSort();
  EXPECT_TRUE(sorted.status);
  EXPECT_EQ(sorted.order, (Names{"a", "b"}));
}

TEST(Graph, OrdersEveryVertexAfterItsPredecessors) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> edges;
  };
  const std::vector<Case> cases = {
      {"triangle", {{"a", "b"}, {"b", "c"}, {"a", "c"}}},
      {"diamond", {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}},
      {"two roots", {{"x", "z"}, {"y", "z"}, {"z", "w"}}},
      {"chain", {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "e"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    for (const auto& [from, to] : c.edges) g.AddEdge(from, to);
    EXPECT_FALSE(g.HasCycles());
    auto sorted = g.TopographicalSort();
    ASSERT_TRUE(sorted.status);
    ASSERT_EQ(sorted.order.size(), g.Length());
    for (const auto& [from, to] : c.edges) {
      EXPECT_LT(Pos(sorted.order, from), Pos(sorted.order, to)) << from << "->" << to;
    }
  }
  Graph g;
  g.AddEdge("a", "b");
  g.AddEdge("b", "c");
  g.AddEdge("a", "c");
  // Placing a lowers b to 0 and c from 2 to 1; only b then brings c to 0, so this order is the
  // only one.
  EXPECT_EQ(g.TopographicalSort().order, (Names{"a", "b", "c"}));
}

TEST(Graph, CycleIsFoundAndSortGivesWhatCanBeOrdered) {
  Graph g;
  g.AddEdge("a", "b");
  g.AddEdge("b", "a");
  g.Add("c");
  EXPECT_TRUE(g.HasCycles());
  auto sorted = g.TopographicalSort();
  // a and b each wait for the other with in-degree 1, so c alone is ever queued.
  EXPECT_EQ(sorted.order, (Names{"c"}));
  ASSERT_FALSE(sorted.status);
  EXPECT_TRUE(sorted.status.error().Is(kCycles));

  // A cycle below a root, reached only through it.
  Graph deep;
  deep.AddEdge("root", "x");
  deep.AddEdge("x", "y");
  deep.AddEdge("y", "z");
  deep.AddEdge("z", "x");
  EXPECT_TRUE(deep.HasCycles());
  // x has in-degree 2, from root and z. Placing root leaves it at 1, and z never gets its turn.
  EXPECT_EQ(deep.TopographicalSort().order, (Names{"root"}));
  // Shared descendants without a cycle are no cycle.
  Graph shared;
  shared.AddEdge("a", "c");
  shared.AddEdge("b", "c");
  shared.AddEdge("a", "b");
  // The walk from a finishes c before it reaches b, so b meets c as done rather than in process.
  EXPECT_FALSE(shared.HasCycles());
}

TEST(Graph, DescendentsAreDirectSuccessorsOnly) {
  Graph g;
  g.AddEdge("a", "b");
  g.AddEdge("b", "c");
  g.AddEdge("a", "d");
  EXPECT_EQ(g.Descendents("a").value(), (Names{"b", "d"}));
  auto missing = g.Descendents("never added");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));
  EXPECT_EQ(missing.error().Text(), "dag vertex not found");
  // The count covers a, b, c and d: the failed lookup added no vertex.
  EXPECT_EQ(g.Length(), 4u);
  g.Add("a");  // present already: unchanged
  EXPECT_EQ(g.Descendents("a").value(), (Names{"b", "d"}));
}

TEST(Graph, ConcurrentEdgesAllArrive) {
  Graph g;
  constexpr int kTasks = 4;
  constexpr int kEdges = 200;
  {
    // A jthread joins when destroyed, so the end of this block waits for all tasks before the
    // totals are read.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&g, t] {
        for (int i = 0; i < kEdges; ++i) {
          g.AddEdge("root", "t" + std::to_string(t) + "-" + std::to_string(i));
          (void)g.HasCycles();
        }
      });
    }
  }
  // Every task uses its own name prefix, so no target repeats: 1 + 4 * 200 = 801 vertices.
  EXPECT_EQ(g.Length(), 1u + kTasks * kEdges);
  EXPECT_EQ(g.Descendents("root").value().size(), static_cast<size_t>(kTasks * kEdges));
  EXPECT_TRUE(g.TopographicalSort().status);
}

}  // namespace
}  // namespace ow::graph
