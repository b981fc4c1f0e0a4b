#pragma once
// The engine's abstract tool: what a node may call by name with JSON arguments.
#include <string>

#include <asio/awaitable.hpp>

#include "engine/core/chat.h"
#include "engine/core/json.h"

namespace tarvello {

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
