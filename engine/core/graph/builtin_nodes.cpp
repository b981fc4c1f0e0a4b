#include "engine/core/graph/builtin_nodes.h"

#include <exception>
#include <functional>
#include <vector>

#include <asio/this_coro.hpp>

#include "engine/core/graph/chat_json.h"
#include "engine/core/base/chat_projection.h"
#include "engine/core/graph/errors.h"
#include "engine/core/graph/detail/join.h"
#include "engine/core/graph/provider_messages_write.h"
#include "engine/core/graph/detail/tool_calls.h"
#include "engine/core/hooks/hook_errors.h"
#include "engine/core/tools/tool_policy.h"

namespace tarvello::graph {
namespace {

// What the model is told of a failed tool call.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ModelSafeToolError& e) {
    return e.model_text();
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
    if (history.empty() || history.back().role != "assistant" || history.back().tool_calls.empty()) co_return result;
    const ChatMessage& request = history.back();

    // The gate sees the whole batch before any tool runs: an interrupt then
    // has no side effect to undo.
    std::vector<ToolCall> batch;
    for (const ToolCall& call : request.tool_calls) batch.push_back(call);
    auto decisions = co_await gate_tool_calls(batch, input.ctx);

    // A call that cannot start (unknown tool, arguments that are no JSON, a
    // denial) answers with a tool message of its own; the others run together.
    std::vector<std::optional<ChatMessage>> answers(request.tool_calls.size());
    std::vector<std::function<asio::awaitable<std::string>()>> calls;
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < request.tool_calls.size(); ++i) {
      const ToolCall& call = request.tool_calls[i];
      const std::optional<ToolDecision>& decision = decisions[i];
      if (decision && decision->kind == ToolDecision::Kind::Deny) {
        answers[i] = tool_message(call, decision->reason, false);
        answers[i]->tool_status = "denied";
        continue;
      }
      Tool* tool = ctx_.tools.find(call.name);
      if (!tool) {
        answers[i] = tool_message(call, "error: no tool named '" + call.name + "'", true);
        continue;
      }
      json args = decision && decision->args
                      ? *decision->args
                      : json::parse(call.arguments.empty() ? std::string("{}") : call.arguments, nullptr, false);
      if (args.is_discarded()) {
        answers[i] = tool_message(call, "error: tool arguments are not JSON", true);
        continue;
      }
      const RunContext* run = input.ctx;
      calls.push_back(
          [tool, name = call.name, args = std::move(args), run]() { return run_tool_call(*tool, name, args, run); });
      slots.push_back(i);
    }
    if (!calls.empty()) {
      auto executor = co_await asio::this_coro::executor;
      auto outcomes = co_await join_all<std::string>(std::move(calls), executor);
      // A cancelled run stops here instead of reporting its tools as failed.
      if (input.ctx && is_cancelled(input.ctx->cancel_token)) throw run_cancelled("during tool execution");
      for (std::size_t k = 0; k < outcomes.size(); ++k) {
        const ToolCall& call = request.tool_calls[slots[k]];
        if (!outcomes[k].error) {
          answers[slots[k]] = tool_message(call, std::move(*outcomes[k].value), false);
          continue;
        }
        // A hook that closed the tool boundary stops the run; it is no tool error.
        try {
          std::rethrow_exception(outcomes[k].error);
        } catch (const HookBoundaryBlocked&) {
          throw;
        } catch (...) {
        }
        answers[slots[k]] = tool_message(call, "error: " + describe(outcomes[k].error), true);
        try {
          std::rethrow_exception(outcomes[k].error);
        } catch (const ToolBusyError&) {
          answers[slots[k]]->tool_retryable = true;
        } catch (...) {
        }
      }
    }
    // A channel that holds typed provider messages gets typed answers too, so
    // the next model call still sends back what the provider sent (native
    // replay state included).
    if (input.state->captured_provider_messages(kMessagesChannel)) {
      try {
        std::vector<ovra::Message> typed;
        for (auto& answer : answers) typed.push_back(portable_message(*answer));
        result.writes.push_back(provider_messages_write(std::move(typed)));
        co_return result;
      } catch (const std::invalid_argument&) {
        // Not expressible as typed messages: the portable form below.
      }
    }
    json messages = json::array();
    for (auto& answer : answers) messages.push_back(chat_message_to_json(*answer));
    result.writes.push_back(ChannelWrite{kMessagesChannel, std::move(messages), ChannelWrite::Mode::REDUCE});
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
