#include "engine/core/graph/detail/tool_calls.h"

#include <memory>
#include <optional>
#include <utility>

#include "engine/core/base/cancel_token.h"
#include "engine/core/graph/errors.h"
#include "engine/core/hooks/hook_runtime.h"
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

}  // namespace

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

asio::awaitable<std::string> run_tool_call(Tool& tool, std::string name, json args, const RunContext* run) {
  std::shared_ptr<ToolExecutionController> controller =
      run && run->tool_controller ? run->tool_controller : ToolExecutionController::process_default();
  ToolExecutionContext tctx{run ? run->cancel_token : nullptr};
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

}  // namespace tarvello::graph
