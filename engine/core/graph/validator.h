#pragma once
// Static checks of a compiled graph: malformed pieces, dangling edges, unknown names,
// unreachable nodes, dead barriers, channels that parallel writes would lose. The
// catalogue is in docs/graph-definition.md.
#include <functional>
#include <string>
#include <vector>

#include "engine/core/graph/compiler.h"
#include "engine/core/graph/node_context.h"
#include "engine/core/base/json.h"

namespace tarvello::graph {

struct Diagnostic {
  std::string code;      // E2 .. E14
  std::string severity;  // "error" or "warning"
  std::string path;      // JSON-path-like place in the definition
  std::string message;
  json witness;      // the offending piece itself
  std::string hint;  // how to fix it; engine-side only
};

class ValidationReport {
 public:
  std::vector<Diagnostic> diagnostics;

  bool has_errors() const;
  std::vector<const Diagnostic*> errors() const;
  std::vector<const Diagnostic*> warnings() const;
  std::string summary() const;
};

class GraphValidator {
 public:
  // With a context, the tools that built-in nodes name are looked up in it.
  static ValidationReport validate(const CompiledGraph& graph, const NodeContext* ctx = nullptr);
  // The same, calling between_checks between one check and the next (each a
  // linear pass over the graph), which may throw to stop the validation: how
  // a caller with a time limit holds a large graph's checks to it.
  static ValidationReport validate(const CompiledGraph& graph, const NodeContext* ctx,
                                   const std::function<void()>& between_checks);
};

}  // namespace tarvello::graph
