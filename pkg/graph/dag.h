// A small directed graph for ordering dependencies: vertices with successor lists in
// insertion order, self-edges ignored, a cycle test and a topological order (Kahn's method,
// first in first out). Safe for concurrent use, except that AddEdge is three steps that other
// tasks can see apart.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace ow::graph {

// Kinds of the two errors, for Error::Is.
inline constexpr std::string_view kCycles = "graph.cycles";
inline constexpr std::string_view kNotFound = "graph.not_found";

// "dag cycles detected"
const Error& ErrCycles();
// "dag vertex not found"
const Error& ErrNotFound();

// `V` is any value with equality and a hash; pointers make identity decide.
template <class V, class Hash = std::hash<V>>
class DAG {
 public:
  using Vertex = V;
  using Vertices = std::vector<V>;

  // An order and, when some vertices could not be ordered, ErrCycles.
  struct Sorted {
    Vertices order;
    Result<void> status;
  };

  DAG() = default;
  DAG(const DAG&) = delete;
  DAG& operator=(const DAG&) = delete;
  virtual ~DAG() = default;

  // Adds `v` with no successors unless it is present already.
  void Add(const V& v) {
    std::unique_lock lock(mu_);
    AddLocked(v);
  }

  size_t Length() const {
    std::shared_lock lock(mu_);
    return vertices_.size();
  }

  // Adds both ends, then appends `to` to the successors of `from` (again when the edge
  // exists); an edge from a vertex to itself adds only the vertex.
  void AddEdge(const V& from, const V& to) {
    Add(from);
    Add(to);
    std::unique_lock lock(mu_);
    if (from == to) return;
    successors_[index_.at(from)].push_back(to);
  }

  // The direct successors of `v` in insertion order, repeats included.
  Result<Vertices> Descendents(const V& v) const {
    std::shared_lock lock(mu_);
    auto it = index_.find(v);
    if (it == index_.end()) return std::unexpected(ErrNotFound());
    return successors_[it->second];
  }

  // Every vertex once, in the order they came in.
  Vertices VerticesList() const {
    std::shared_lock lock(mu_);
    return vertices_;
  }

  bool HasCycles() const {
    std::shared_lock lock(mu_);
    enum class Mark : unsigned char { kNone, kInProcess, kDone };
    std::vector<Mark> marks(vertices_.size(), Mark::kNone);
    // Depth-first, with an explicit stack of (vertex, next successor to look at).
    std::vector<std::pair<size_t, size_t>> stack;
    for (size_t root = 0; root < vertices_.size(); ++root) {
      if (marks[root] != Mark::kNone) continue;
      marks[root] = Mark::kInProcess;
      stack.emplace_back(root, 0);
      while (!stack.empty()) {
        auto& [v, next] = stack.back();
        if (next == successors_[v].size()) {
          marks[v] = Mark::kDone;
          stack.pop_back();
          continue;
        }
        const size_t e = index_.at(successors_[v][next++]);
        if (marks[e] == Mark::kInProcess) return true;
        if (marks[e] == Mark::kNone) {
          marks[e] = Mark::kInProcess;
          stack.emplace_back(e, 0);
        }
      }
    }
    return false;
  }

  // Every vertex after all its predecessors. With a cycle, or an empty graph, the vertices
  // that could be ordered and ErrCycles.
  Sorted TopographicalSort() const {
    std::shared_lock lock(mu_);
    std::vector<long> in_degree(vertices_.size(), 0);
    for (const auto& list : successors_) {
      for (const V& s : list) ++in_degree[index_.at(s)];
    }
    std::vector<size_t> queue;
    for (size_t i = 0; i < vertices_.size(); ++i) {
      if (in_degree[i] == 0) queue.push_back(i);
    }
    Sorted sorted;
    if (queue.empty()) {
      sorted.status = std::unexpected(ErrCycles());
      return sorted;
    }
    for (size_t head = 0; head < queue.size(); ++head) {
      const size_t v = queue[head];
      sorted.order.push_back(vertices_[v]);
      for (const V& s : successors_[v]) {
        const size_t e = index_.at(s);
        if (--in_degree[e] == 0) queue.push_back(e);
      }
    }
    if (sorted.order.size() != vertices_.size()) sorted.status = std::unexpected(ErrCycles());
    return sorted;
  }

 private:
  void AddLocked(const V& v) {
    if (index_.contains(v)) return;
    index_.emplace(v, vertices_.size());
    vertices_.push_back(v);
    successors_.emplace_back();
  }

  mutable std::shared_mutex mu_;
  Vertices vertices_;                          // insertion order
  std::unordered_map<V, size_t, Hash> index_;  // vertex -> its place in vertices_
  std::vector<Vertices> successors_;           // by place
};

template <class V, class Hash = std::hash<V>>
std::unique_ptr<DAG<V, Hash>> New() {
  return std::make_unique<DAG<V, Hash>>();
}

}  // namespace ow::graph
