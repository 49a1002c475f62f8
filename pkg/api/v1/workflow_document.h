// The workflow document's writers (JSON, YAML, protobuf text), its dependency build and the
// named variables that its field assertions use.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "pkg/api/v1/workflow_definition.pb.h"
#include "pkg/graph/dag.h"

namespace ow::api::v1 {

using WorkflowDefinition = ::orbweave::api::v1::WorkflowDefinition;

// Takes bytes and answers how many it took, or why it failed.
using ByteSink = std::function<Result<size_t>(std::string_view)>;

// Each writer validates the document first and writes nothing when that fails.
// JSON: field names as keys, empty values left out, two-blank indentation, one newline after
// the document, one write.
Result<void> ToJSON(const WorkflowDefinition& document, const ByteSink& sink);
// YAML: the fields' YAML keys, empty values left out, maps in natural key order, written in
// pieces of at most 128 bytes while it is produced.
Result<void> ToYAML(const WorkflowDefinition& document, const ByteSink& sink);
// Protobuf text, one field per line; built whole, then one write.
Result<void> ToProto(const WorkflowDefinition& document, const ByteSink& sink);

using Vertex = const google::protobuf::Message*;

// The dependency graph of a document: its vertices are the document's own records (the
// document, volumes, files, distinct images, jobs) and one completion record that the
// graph owns. The document must outlive the graph and stay unchanged while it is used.
class WorkflowGraph final : public graph::DAG<Vertex> {
 public:
  WorkflowGraph() : completion_(std::make_unique<WorkflowDefinition::Completed>()) {}
  const WorkflowDefinition::Completed* Completion() const { return completion_.get(); }

 private:
  std::unique_ptr<WorkflowDefinition::Completed> completion_;
};

// Builds the graph; stores each volume's and job's map key in its `name` (also on failure,
// for the records reached before it). Neither validates nor checks assertions.
Result<std::unique_ptr<WorkflowGraph>> ToDAG(WorkflowDefinition& document);

// An option of the assertion evaluator: stores `value` under `name` in its table of named
// functions and variables, replacing an entry of that name.
class AssertOption {
 public:
  AssertOption(std::string name, std::any value)
      : name_(std::move(name)), value_(std::move(value)) {}
  const std::string& Name() const { return name_; }
  const std::any& Value() const { return value_; }
  void Apply(std::map<std::string, std::any, std::less<>>& table) const { table[name_] = value_; }

 private:
  std::string name_;
  std::any value_;
};

AssertOption WithFuncOrVar(std::string name, std::any value);

// The variables the document's assertions name (`affinities`, `gpuSupport`, `volumeTypes`,
// `mpiImplementations`), each a list of text, in that order.
const std::vector<AssertOption>& AssertOptions();

}  // namespace ow::api::v1
