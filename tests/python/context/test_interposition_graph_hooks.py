"""The hook phases of graph runs, through the hook runtime set on the engine."""
import pytest

import tarvello_engine as te
from tarvello_engine import _tarvello as t

from runtime_scene import provider, recording_hooks
from support import agent_graph
from test_interposition import LLM_GRAPH

P = t.HookPhase
ALL = list(P.__members__.values())


class Weather(te.Tool):
    def __init__(self):
        super().__init__("get_weather", "weather of a city", {"type": "object", "properties": {"city": {"type": "string"}}})

    def execute(self, args):
        return "sunny in " + args["city"]


class Boom(te.GraphNode):
    def run(self, input):
        raise ValueError("boom")


te.NodeFactory.register_type("hooks_boom", lambda name, config, ctx: Boom(name))

AGENT = agent_graph(stream=False)


def ask(text="weather in Paris?"):
    return {"messages": [{"role": "user", "content": text}]}


def agent(vendor):
    ctx = te.NodeContext(provider=provider(vendor), model="fake-model")
    ctx._pytools = [Weather()]
    return te.GraphEngine.compile(AGENT, ctx)


def test_a_tool_agent_run_fires_every_phase_in_order(vendor):
    vendor.script({"kind": "tool_call", "tool": {"name": "get_weather", "arguments": {"city": "Paris"}}},
                  {"text": "Sunny."})
    engine = agent(vendor)
    calls = []
    engine.set_hook_runtime(recording_hooks(ALL, calls))
    result = engine.run(te.RunConfig("t-1", input=ask()))
    assert result.output["channels"]["messages"][-1]["content"] == "Sunny."
    assert [(c[0], c[1]) for c in calls] == [
        ("MessageAdmitted", "run_started"),
        ("BeforeProviderRequest", "before_provider_request"), ("AfterProviderResponse", "after_provider_response"),
        ("BeforeToolExecution", "before_tool_execution"), ("AfterToolExecution", "after_tool_execution"),
        ("BeforeProviderRequest", "before_provider_request"), ("AfterProviderResponse", "after_provider_response"),
        ("BeforeTerminalPublication", "before_terminal_publication"),
    ]
    tool_after = calls[4][2]
    assert (tool_after["tool"], tool_after["arguments"], tool_after["result"]) == \
        ("get_weather", {"city": "Paris"}, "sunny in Paris")
    assert calls[1][2]["node"] == "model" and calls[2][2]["outcome"] == "completion"
    # Every phase of a graph run names the thread, the step and the graph.
    assert [(c[2]["thread_id"], c[2]["graph"]) for c in calls] == [("t-1", "graph")] * len(calls)
    assert all(isinstance(c[2]["step"], int) for c in calls)


@pytest.mark.parametrize("phase, sent", [(P.BeforeToolExecution, 1), (P.BeforeTerminalPublication, 2),
                                         (P.MessageAdmitted, 0)])
def test_a_fail_closed_hook_stops_the_run(vendor, phase, sent):
    vendor.script({"kind": "tool_call", "tool": {"name": "get_weather", "arguments": {"city": "Paris"}}},
                  {"text": "Sunny."})
    engine = agent(vendor)
    calls = []
    engine.set_hook_runtime(recording_hooks(ALL, calls, fail_on=phase))
    with pytest.raises(t.HookBoundaryBlocked, match=f"blocked phase {phase.name}"):
        engine.run(te.RunConfig("t-1", input=ask()))
    assert len(vendor.requests()) == sent
    phases = [c[0] for c in calls]
    assert phases[-1] == "RunFailed" and phases.count(phase.name) == 1
    assert ("AfterToolExecution" in phases) == (phase == P.BeforeTerminalPublication)


@pytest.mark.parametrize("stop", [KeyboardInterrupt(), SystemExit(3)], ids=["ctrl_c", "sys_exit"])
def test_ctrl_c_and_sys_exit_in_a_hook_stop_the_run(vendor, stop):
    vendor.script({"kind": "tool_call", "tool": {"name": "get_weather", "arguments": {"city": "Paris"}}},
                  {"text": "Sunny."})
    engine = agent(vendor)
    calls = []
    engine.set_hook_runtime(recording_hooks(ALL, calls, fail_on=P.BeforeToolExecution,
                                            failure_mode=t.HookFailureMode.Continue, error=stop))
    with pytest.raises(type(stop)) as caught:
        engine.run(te.RunConfig("t-1", input=ask()))
    assert caught.value is stop
    # A stop of the program is the run's cancellation, as its token's is.
    assert [c[0] for c in calls][-2:] == ["BeforeToolExecution", "RunCancelled"] and len(vendor.requests()) == 1
    assert calls[-1][2]["error"].startswith("tarvello: run cancelled \u2014 stopped by its host")


@pytest.mark.parametrize("stop", [KeyboardInterrupt(), SystemExit(3)], ids=["ctrl_c", "sys_exit"])
def test_ctrl_c_and_sys_exit_in_a_failure_hook_reach_the_caller(vendor, stop):
    # The run's own error gives way to the program being stopped.
    engine = te.GraphEngine.compile({"channels": {"x": {"default": 0}}, "nodes": {"b": {"type": "hooks_boom"}},
                                     "edges": [{"from": te.START_NODE, "to": "b"}, {"from": "b", "to": te.END_NODE}]},
                                    te.NodeContext())
    calls = []
    engine.set_hook_runtime(recording_hooks(ALL, calls, fail_on=P.RunFailed, error=stop))
    with pytest.raises(type(stop)) as caught:
        engine.run(te.RunConfig("t-1"))
    assert caught.value is stop and [c[0] for c in calls] == ["MessageAdmitted", "RunFailed"]

    calls.clear()
    llm = te.GraphEngine.compile(LLM_GRAPH, te.NodeContext(provider=provider(vendor), model="fake-model"))
    llm.set_hook_runtime(recording_hooks(ALL, calls, fail_on=P.RunCancelled, error=stop))
    config = te.RunConfig("t-2", input=ask())
    config.cancel_token = te.CancelToken()
    config.cancel_token.cancel()
    with pytest.raises(type(stop)) as caught:
        llm.run(config)
    assert caught.value is stop and [c[0] for c in calls] == ["MessageAdmitted", "RunCancelled"]


def test_failed_and_cancelled_runs(vendor):
    engine = te.GraphEngine.compile({"channels": {"x": {"default": 0}}, "nodes": {"b": {"type": "hooks_boom"}},
                                     "edges": [{"from": te.START_NODE, "to": "b"}, {"from": "b", "to": te.END_NODE}]},
                                    te.NodeContext())
    calls = []
    # A failing hook of the failure phase never replaces the run's own error.
    engine.set_hook_runtime(recording_hooks(ALL, calls, fail_on=P.RunFailed))
    with pytest.raises(ValueError, match="boom"):
        engine.run(te.RunConfig("t-1"))
    assert [c[0] for c in calls] == ["MessageAdmitted", "RunFailed"] and "boom" in calls[-1][2]["error"]

    calls.clear()
    llm = te.GraphEngine.compile(LLM_GRAPH, te.NodeContext(provider=provider(vendor), model="fake-model"))
    llm.set_hook_runtime(recording_hooks(ALL, calls))
    token = te.CancelToken()
    token.cancel()
    config = te.RunConfig("t-2", input=ask())
    config.cancel_token = token
    with pytest.raises(Exception, match="cancelled"):
        llm.run(config)
    assert [c[0] for c in calls] == ["MessageAdmitted", "RunCancelled"] and not vendor.requests()
