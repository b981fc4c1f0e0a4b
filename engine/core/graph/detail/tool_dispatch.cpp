// The built-in tool dispatch node with the two checks every graph tool call
// passes: the run's tool gate, asked for a whole batch before any tool of it
// runs, and the run's execution policies, enforced around each call.
#include "engine/core/graph/builtin_nodes.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "engine/core/base/cancel_token.h"
#include "engine/core/base/chat.h"
#include "engine/core/base/chat_projection.h"
#include "engine/core/base/json_parse.h"
#include "engine/core/graph/calling_run.h"
#include "engine/core/graph/chat_json.h"
#include "engine/core/graph/detail/join.h"
#include "engine/core/graph/errors.h"
#include "engine/core/graph/provider_messages_write.h"
#include "engine/core/graph/run_context.h"
#include "engine/core/hooks/hook_errors.h"
#include "engine/core/hooks/hook_runtime.h"
#include "engine/core/tools/tool.h"
#include "engine/core/tools/tool_gate.h"
#include "engine/core/tools/tool_policy.h"

namespace tarvello::graph {
namespace {

// The tool itself; the controller checks the run's cancellation around it,
// per run, so that an execution shared by several runs is judged by each.
// The tool is started under the slots it holds, so that a tool that starts
// runs of its own can hand them on (see HeldToolSlots).
asio::awaitable<std::string> invoke(Tool* tool, json args, ToolExecutionContext tctx, HeldToolSlots slots) {
  auto* contextual = dynamic_cast<ContextualAsyncTool*>(tool);
  std::optional<asio::awaitable<std::string>> running;
  {
    HeldToolSlotsScope starting(std::move(slots));
    // So is the run the call is made for (calling_run.h), for a tool that
    // takes it as it starts.
    CallerScope made_for(tctx.caller_hold);
    running.emplace(contextual ? contextual->execute_async_with_context(args, tctx) : tool->execute_async(args));
  }
  std::string out = co_await std::move(*running);
  co_return out;
}

json tool_event(const std::string& name, const json& args, const RunContext& run) {
  return json{
      {"tool", name}, {"arguments", args}, {"thread_id", run.thread_id}, {"step", run.step}, {"graph", run.graph_name}};
}

json call_json(const ToolCall& call) {
  return json{{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}};
}

// One decision per call, in order; all empty when the run has no gate.
// Throws NodeInterrupt (origin kToolGateOrigin) for the first call the gate
// interrupts, so no tool of the batch has run; whatever the gate throws
// propagates, so a failing gate never lets a tool run.
asio::awaitable<std::vector<std::optional<ToolDecision>>> gate_tool_calls(const std::vector<ToolCall>& calls,
                                                                          const RunContext* run) {
  std::vector<std::optional<ToolDecision>> decisions(calls.size());
  // The run's own share: replacing the engine's gate meanwhile cannot pull it away.
  std::shared_ptr<const ToolGate> gate = run ? run->tool_gate : nullptr;
  if (!gate || !*gate) co_return decisions;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ToolGateContext gctx;
    // The answer belongs to the batch that asked: a later batch of the same
    // resumed run is judged afresh, never waved through by an old approval.
    if (run->step == run->resumed_step) gctx.resume_value = run->resume_value;
    gctx.thread_id = run->thread_id;
    gctx.step = run->step;
    asio::awaitable<ToolDecision> asked = (*gate)(calls[i], std::move(gctx));
    ToolDecision decision = co_await std::move(asked);
    decisions[i] = std::move(decision);
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolDecision& d = *decisions[i];
    if (d.kind != ToolDecision::Kind::Interrupt) continue;
    json value{{"reason", d.reason}, {"value", d.payload.value_or(json())}, {"tool_call", call_json(calls[i])}};
    throw NodeInterrupt(d.reason, std::move(value), kToolGateOrigin);
  }
  co_return decisions;
}

// Runs tool under the run's execution policies, handing a tool that takes one
// the run's execution context. Cancellation is checked before and after.
asio::awaitable<std::string> run_tool_call(Tool& tool, std::string name, json args, const RunContext* run) {
  std::shared_ptr<ToolExecutionController> controller =
      run && run->tool_controller ? run->tool_controller : ToolExecutionController::process_default();
  ToolExecutionContext tctx{run ? run->cancel_token : nullptr, run ? run->thread_hold : 0};
  Tool* target = &tool;
  ToolExecutionController::SlotCall call = [target, args, tctx](HeldToolSlots slots) {
    return invoke(target, args, tctx, std::move(slots));
  };
  std::shared_ptr<HookRuntime> hooks = run ? run->hooks : nullptr;
  json event_data;
  if (hooks) {
    event_data = tool_event(name, args, *run);
    RuntimeEvent before{std::string("before_tool_execution"), run->thread_id, run->run_id, event_data};
    co_await hooks->fire(HookPhase::BeforeToolExecution, std::move(before), tctx);
  }
  asio::awaitable<std::string> admitted = controller->execute(std::move(name), std::move(args), std::move(call),
                                                              tctx.cancel_token, run ? run->held_tool_slots : nullptr);
  std::string result = co_await std::move(admitted);
  if (hooks) {
    event_data["result"] = result;
    RuntimeEvent after{std::string("after_tool_execution"), run->thread_id, run->run_id, std::move(event_data)};
    co_await hooks->fire(HookPhase::AfterToolExecution, std::move(after), tctx);
  }
  co_return result;
}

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
  bool makes_governed_calls() const noexcept override { return true; }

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
