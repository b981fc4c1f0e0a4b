#pragma once
// A route out of a node chosen on the state: the condition's key picks the
// target. Apart from the compiler's other specs, so that routing can read it
// without the registries and the nodes.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "engine/core/graph/graph_state.h"
#include "engine/core/base/json.h"

namespace tarvello::graph {

using ConditionFn = std::function<std::string(const GraphState& state)>;

struct ConditionalEdgeSpec {
  std::string source;
  std::string condition_name;
  ConditionFn condition;  // empty when the name is unknown
  std::map<std::string, std::string> routes;
  std::optional<std::string> default_route;
  json config = json::object();
  std::string path;
};

}  // namespace tarvello::graph
