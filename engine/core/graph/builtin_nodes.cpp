#include "engine/core/graph/builtin_nodes.h"

#include <exception>
#include <functional>
#include <vector>

#include <asio/this_coro.hpp>

#include "engine/core/graph/chat_json.h"
#include "engine/core/base/chat_projection.h"
#include "engine/core/base/json_parse.h"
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

// The answer to a tool call that failed. A hook that closed the tool
// boundary stops the run instead: it is no tool error.
ChatMessage failure_answer(const ToolCall& call, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HookBoundaryBlocked&) {
    throw;
  } catch (const ToolBusyError&) {
    ChatMessage m = tool_message(call, "error: " + describe(error), true);
    m.tool_retryable = true;
    return m;
  } catch (...) {
    return tool_message(call, "error: " + describe(error), true);
  }
}

// Answers the tool calls of the last assistant message in four stages:
// collect the calls, gate the whole batch, run the calls that may start, and
// answer each call with a tool message, in the order of the calls.
class ToolDispatchNode : public GraphNode {
 public:
  ToolDispatchNode(std::string name, NodeContext ctx) : name_(std::move(name)), ctx_(std::move(ctx)) {}

  asio::awaitable<NodeResult> run(NodeInput input) override {
    std::vector<ChatMessage> history = input.state->get_messages();
    const ChatMessage* request = collect(history);
    if (!request) co_return NodeResult{};
    // The gate sees the whole batch before any tool runs: an interrupt then
    // has no side effect to undo.
    std::vector<ToolCall> batch_calls(request->tool_calls.begin(), request->tool_calls.end());
    auto decisions = co_await gate_tool_calls(batch_calls, input.ctx);
    Batch batch = prepare(*request, decisions, input.ctx);
    co_await run_calls(*request, batch, input.ctx);
    co_return answer(*input.state, batch.answers);
  }

  std::string get_name() override { return name_; }

 private:
  // A request's calls: the answers of those that cannot start, and the calls
  // of the others with the index of each in the request.
  struct Batch {
    std::vector<std::optional<ChatMessage>> answers;
    std::vector<std::function<asio::awaitable<std::string>()>> calls;
    std::vector<std::size_t> slots;
  };

  // The last message when it is the assistant's and asks for tools.
  static const ChatMessage* collect(const std::vector<ChatMessage>& history) {
    if (history.empty() || history.back().role != "assistant" || history.back().tool_calls.empty()) return nullptr;
    return &history.back();
  }

  // A call that cannot start (unknown tool, arguments that are no JSON, a
  // denial) answers with a tool message of its own; the others run together.
  Batch prepare(const ChatMessage& request, const std::vector<std::optional<ToolDecision>>& decisions,
                const RunContext* run) const {
    Batch batch;
    batch.answers.resize(request.tool_calls.size());
    for (std::size_t i = 0; i < request.tool_calls.size(); ++i) {
      const ToolCall& call = request.tool_calls[i];
      const std::optional<ToolDecision>& decision = decisions[i];
      if (decision && decision->kind == ToolDecision::Kind::Deny) {
        batch.answers[i] = tool_message(call, decision->reason, false);
        batch.answers[i]->tool_status = "denied";
        continue;
      }
      Tool* tool = ctx_.tools.find(call.name);
      if (!tool) {
        batch.answers[i] = tool_message(call, "error: no tool named '" + call.name + "'", true);
        continue;
      }
      json args(json::value_t::discarded);
      try {
        args =
            decision && decision->args ? *decision->args : parse_json(call.arguments.empty() ? "{}" : call.arguments);
      } catch (const json::parse_error&) {
      }
      if (args.is_discarded()) {
        batch.answers[i] = tool_message(call, "error: tool arguments are not JSON", true);
        continue;
      }
      batch.calls.push_back(
          [tool, name = call.name, args = std::move(args), run]() { return run_tool_call(*tool, name, args, run); });
      batch.slots.push_back(i);
    }
    return batch;
  }

  // Runs the calls that may start together and answers each with its output
  // or its failure.
  static asio::awaitable<void> run_calls(const ChatMessage& request, Batch& batch, const RunContext* run) {
    if (batch.calls.empty()) co_return;
    auto executor = co_await asio::this_coro::executor;
    auto outcomes = co_await join_all<std::string>(std::move(batch.calls), executor);
    // A cancelled run stops here instead of reporting its tools as failed.
    if (run && is_cancelled(run->cancel_token)) throw run_cancelled("during tool execution");
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
      const ToolCall& call = request.tool_calls[batch.slots[k]];
      batch.answers[batch.slots[k]] = outcomes[k].error ? failure_answer(call, outcomes[k].error)
                                                        : tool_message(call, std::move(*outcomes[k].value), false);
    }
  }

  // The answers as one write to the messages channel. A channel that holds
  // typed provider messages gets typed answers too, so the next model call
  // still sends back what the provider sent (native replay state included).
  static NodeResult answer(const GraphState& state, std::vector<std::optional<ChatMessage>>& answers) {
    NodeResult result;
    if (state.captured_provider_messages(kMessagesChannel)) {
      try {
        std::vector<ovra::Message> typed;
        for (auto& message : answers) typed.push_back(portable_message(*message));
        result.writes.push_back(provider_messages_write(std::move(typed)));
        return result;
      } catch (const std::invalid_argument&) {
        // Not expressible as typed messages: the portable form below.
      }
    }
    json messages = json::array();
    for (auto& message : answers) messages.push_back(chat_message_to_json(*message));
    result.writes.push_back(ChannelWrite{kMessagesChannel, std::move(messages), ChannelWrite::Mode::REDUCE});
    return result;
  }

  std::string name_;
  NodeContext ctx_;
};

}  // namespace

std::unique_ptr<GraphNode> make_tool_dispatch_node(const std::string& name, const NodeContext& ctx) {
  return std::make_unique<ToolDispatchNode>(name, ctx);
}

}  // namespace tarvello::graph
