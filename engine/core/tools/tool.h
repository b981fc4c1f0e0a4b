#pragma once
// The engine's abstract tool: what a node may call by name with JSON arguments.
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/core/base/chat.h"
#include "engine/core/base/json.h"

namespace tarvello {

class CancelToken;

// What the engine hands a tool that wants to know about its run.
struct ToolExecutionContext {
  std::shared_ptr<CancelToken> cancel_token;  // may be empty
  // The hold of the run whose node makes the call (the graph's
  // RunContext::thread_hold; 0 for none): a tool whose code runs elsewhere
  // gives it back around that code (engine/core/graph/calling_run.h), so
  // that the code is known to be the run's own.
  std::uint64_t caller_hold = 0;
};

// A tool that takes the run's execution context. The engine calls
// execute_async_with_context instead of execute_async on tools that
// implement it.
class ContextualAsyncTool {
 public:
  virtual ~ContextualAsyncTool() = default;
  virtual asio::awaitable<std::string> execute_async_with_context(const json& args, ToolExecutionContext ctx) = 0;
};

// Mixed into an exception a tool throws whose what() is for the host alone,
// since it may carry local details (file paths, source lines). A model, a
// third party's service, is told model_text() in its place.
class ModelSafeToolError {
 public:
  virtual ~ModelSafeToolError() = default;
  virtual const std::string& model_text() const noexcept = 0;
};

class Tool {
 public:
  virtual ~Tool() = default;

  // Name, description and JSON parameter schema offered to a model.
  virtual ChatTool get_definition() = 0;
  // Runs the tool and returns its result text.
  virtual std::string execute(const json& args) = 0;
  virtual std::string get_name() = 0;
  // Awaitable form of execute; tools that can wait without a thread override it.
  virtual asio::awaitable<std::string> execute_async(const json& args) { co_return execute(args); }
};

}  // namespace tarvello
