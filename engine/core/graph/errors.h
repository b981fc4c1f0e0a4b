#pragma once
// Exceptions of the graph engine.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/core/base/cancel_token.h"
#include "engine/core/base/final_error.h"
#include "engine/core/base/json.h"

namespace tarvello::graph {

// A definition the compiler cannot turn into a graph, or one whose validation
// found errors.
class GraphDefinitionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by a node to pause the run; engine.resume continues it.
class NodeInterrupt : public std::runtime_error {
 public:
  NodeInterrupt(const std::string& why, json payload, std::string from = {}, json paused = {})
      : std::runtime_error(why),
        reason(why),
        value(std::move(payload)),
        origin(std::move(from)),
        paused_run(std::move(paused)) {}
  std::string reason;
  json value;
  std::string origin;
  // A node that runs a graph of its own (a subgraph) pauses with that run:
  // what continuing it needs, handed back to the node when its task resumes.
  // Null for any other node.
  json paused_run;
};

// A node failed after its retries; cause is the node's own failure.
class NodeExecutionError : public std::runtime_error {
 public:
  NodeExecutionError(std::string node, std::int32_t tries, std::exception_ptr failure, const std::string& message)
      : std::runtime_error(message), node_name(std::move(node)), attempts(tries), cause(std::move(failure)) {}
  std::string node_name;
  std::int32_t attempts;
  std::exception_ptr cause;
};

// Whether a node's failure ends its task whatever its retry policy allows: a
// FinalError (a closed hook boundary, a call the dispatch journal refuses),
// or the failure of a run inside the node (a subgraph's, at any depth) whose
// own cause was final there. The one rule retries consult: another attempt
// of a subgraph task would re-make the refused call under a new identity.
inline bool is_final(std::exception_ptr failure) {
  while (failure) {
    std::exception_ptr cause;
    try {
      std::rethrow_exception(failure);
    } catch (const FinalError&) {
      return true;
    } catch (const NodeExecutionError& e) {
      cause = e.cause;
    } catch (...) {
      return false;
    }
    failure = std::move(cause);
  }
  return false;
}

}  // namespace tarvello::graph
