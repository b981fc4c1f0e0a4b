#include "engine/core/graph/builtin_nodes.h"

#include <exception>
#include <functional>
#include <vector>

#include <asio/this_coro.hpp>

#include "engine/core/chat_json.h"
#include "engine/core/graph/join.h"

namespace tarvello::graph {
namespace {

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

ChatMessage tool_message(const ToolCall& call, std::string content, bool failed) {
  ChatMessage m;
  m.role = "tool";
  m.content = std::move(content);
  m.tool_call_id = call.id;
  m.tool_name = call.name;
  m.tool_status = failed ? "failed" : "succeeded";
  return m;
}

class ToolDispatchNode : public GraphNode {
 public:
  ToolDispatchNode(std::string name, NodeContext ctx) : name_(std::move(name)), ctx_(std::move(ctx)) {}

  asio::awaitable<NodeResult> run(NodeInput input) override {
    NodeResult result;
    std::vector<ChatMessage> history = input.state->get_messages();
    if (history.empty() || history.back().role != "assistant" || history.back().tool_calls.empty())
      co_return result;
    const ChatMessage& request = history.back();

    // A call that cannot start (unknown tool, arguments that are no JSON)
    // answers with a failed tool message; the others run together.
    std::vector<std::optional<ChatMessage>> answers(request.tool_calls.size());
    std::vector<std::function<asio::awaitable<std::string>()>> calls;
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < request.tool_calls.size(); ++i) {
      const ToolCall& call = request.tool_calls[i];
      Tool* tool = ctx_.tools.find(call.name);
      if (!tool) {
        answers[i] = tool_message(call, "error: no tool named '" + call.name + "'", true);
        continue;
      }
      json args = json::parse(call.arguments.empty() ? std::string("{}") : call.arguments, nullptr, false);
      if (args.is_discarded()) {
        answers[i] = tool_message(call, "error: tool arguments are not JSON", true);
        continue;
      }
      calls.push_back([tool, args = std::move(args)]() { return tool->execute_async(args); });
      slots.push_back(i);
    }
    if (!calls.empty()) {
      auto executor = co_await asio::this_coro::executor;
      auto outcomes = co_await join_all<std::string>(std::move(calls), executor);
      for (std::size_t k = 0; k < outcomes.size(); ++k) {
        const ToolCall& call = request.tool_calls[slots[k]];
        if (outcomes[k].error)
          answers[slots[k]] = tool_message(call, "error: " + describe(outcomes[k].error), true);
        else
          answers[slots[k]] = tool_message(call, std::move(*outcomes[k].value), false);
      }
    }
    json messages = json::array();
    for (auto& answer : answers) messages.push_back(chat_message_to_json(*answer));
    result.writes.push_back(ChannelWrite{"messages", std::move(messages), ChannelWrite::Mode::REDUCE});
    co_return result;
  }

  std::string get_name() override { return name_; }

 private:
  std::string name_;
  NodeContext ctx_;
};

}  // namespace

std::unique_ptr<GraphNode> make_tool_dispatch_node(const std::string& name, const NodeContext& ctx) {
  return std::make_unique<ToolDispatchNode>(name, ctx);
}

}  // namespace tarvello::graph
