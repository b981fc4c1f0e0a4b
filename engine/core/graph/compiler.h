#pragma once
// Graph definitions (JSON, see docs/graph-definition.md) to compiled graphs.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/graph/conditional_edge.h"
#include "engine/core/graph/registries.h"
#include "engine/core/graph/retry_policy.h"
#include "engine/core/base/json.h"

namespace tarvello::graph {

inline constexpr int kTopologySchemaVersion = 1;

struct ChannelSpec {
  std::string name;
  std::string reducer_name;  // "overwrite" when the definition names none
  ReducerFn reducer;         // empty when the name is unknown (a validation error)
  json initial;              // value before the first write
};

struct NodeSpec {
  std::string name;
  std::string type;
  json config = json::object();
  bool known_type = false;
  std::optional<RetryPolicy> retry_policy;  // the definition's declarative default
};

// from (one source) or from-all (a barrier) to one target.
struct EdgeSpec {
  std::vector<std::string> sources;
  std::string target;
  std::string path;  // where in the definition, for diagnostics
  bool is_barrier() const noexcept { return sources.size() > 1; }
};

// A piece of a definition the compiler could not read; the piece is left out.
struct DefinitionProblem {
  std::string path;  // where in the definition
  std::string message;
  json witness;  // the piece itself
};

// A parsed and resolved definition; nodes are not instantiated here.
struct CompiledGraph {
  std::string name;
  json definition;
  std::vector<ChannelSpec> channels;
  std::vector<NodeSpec> nodes;
  std::vector<EdgeSpec> edges;
  std::vector<ConditionalEdgeSpec> conditional_edges;
  std::vector<DefinitionProblem> problems;  // a graph with any does not compile
  Palette palette;

  const NodeSpec* find_node(const std::string& name) const;
  const ChannelSpec* find_channel(const std::string& name) const;
};

class GraphCompiler {
 public:
  // Parses the strict schema against the process-wide registries. Throws
  // GraphDefinitionError for a value that is no definition at all (not an
  // object, or a legacy definition); a malformed piece is recorded in
  // problems, and names that do not resolve are left for the validator.
  static CompiledGraph compile(const json& definition, const NodeContext& ctx);
  static CompiledGraph compile(const json& definition, const NodeContext& ctx, Palette palette);
  // A legacy definition rewritten into the strict schema, keeping every piece:
  // fields the strict schema ignores move under "x-upgraded-<field>".
  static json upgrade_to_latest(const json& definition);
  // True for definitions in the legacy shape.
  static bool is_legacy(const json& definition);
};

}  // namespace tarvello::graph
