"""MCP tools under the engine's tool machinery: an llm_call over the fake
vendor asking for an MCP tool, and the execution policies deciding whether
calls of one MCP tool overlap."""
import json
import time

import pytest

import tarvello_engine as te
from mcp_helpers import dispatch_engine
from support import agent_graph
from tarvello_engine import _tarvello as t


AGENT = agent_graph()


def provider(vendor):
    source = {"id": "fake-openai", "family": "openai.chat", "revision": 1, "base_url": vendor.base_url + "/v1"}
    return t.SchemaProvider(t.load_provider_descriptor(json.dumps(source)), t.ProviderRuntimeOptions("sk-test", 20000))


def test_llm_call_asks_for_an_mcp_tool(make_client, vendor, channel):
    vendor.script({"kind": "tool_call", "tool": {"name": "add", "arguments": {"a": 2, "b": 3}}},
                  {"text": "The sum is 5."})
    tools = make_client().get_tools()
    ctx = te.NodeContext(provider=provider(vendor), tools=tools, model="fake-model")
    result = te.GraphEngine.compile(AGENT, ctx).run(
        te.RunConfig("mcp", input={"messages": [{"role": "user", "content": "2 + 3?"}]}))
    messages = channel(result.output, "messages")
    assert [m["role"] for m in messages] == ["user", "assistant", "tool", "assistant"]
    assert (messages[2]["tool_name"], messages[2]["content"]) == ("add", "5")
    assert messages[-1]["content"] == "The sum is 5."
    first, second = vendor.requests()
    assert '"add"' in first["body"] and "Adds two numbers" in first["body"]  # the MCP tool was offered
    assert '"5"' in second["body"] or "5" in json.dumps(second["json"]["messages"][-1])


@pytest.mark.parametrize("concurrency, answers", [
    (t.ToolConcurrency.Reentrant, ["met", "met"]),
    (t.ToolConcurrency.KeyedExclusive, ["alone", "alone"]),
])
def test_policies_decide_whether_one_mcp_tool_overlaps(make_client, node_type, channel, concurrency, answers):
    # Each meet call answers "met" only if the other is in progress at the same
    # time; a serialised pair waits out its `seconds` alone.
    tools = [tool for tool in make_client().get_tools() if tool.get_name() == "meet"]
    engine = dispatch_engine(tools, concurrency)
    seconds = 20 if concurrency == t.ToolConcurrency.Reentrant else 0.3
    calls = [{"id": str(i), "name": "meet", "arguments": json.dumps({"count": 2, "seconds": seconds})}
             for i in range(2)]
    message = {"role": "assistant", "content": "", "tool_calls": calls}
    result = engine.run(te.RunConfig("mcp", input={"messages": [message]}))
    assert [m["content"] for m in channel(result.output, "messages") if m["role"] == "tool"] == answers


@pytest.mark.parametrize("make_client", ["http", "http-json"], indirect=True)
def test_reentrant_http_calls_overlap_after_an_earlier_run(make_client, channel):
    # An earlier run leaves one idle worker in the session's pool; a burst of
    # six calls then still gets a worker each. Serially they take 2.4 s.
    tools = [tool for tool in make_client(timeout=10).get_tools() if tool.get_name() == "slow"]
    engine = dispatch_engine(tools, t.ToolConcurrency.Reentrant)

    def run(count):
        calls = [{"id": str(i), "name": "slow", "arguments": json.dumps({"seconds": 0.4})} for i in range(count)]
        message = {"role": "assistant", "content": "", "tool_calls": calls}
        started = time.monotonic()
        result = engine.run(te.RunConfig("mcp", input={"messages": [message]}))
        answers = [m["content"] for m in channel(result.output, "messages") if m["role"] == "tool"]
        assert answers == ["slow done"] * count
        return time.monotonic() - started

    run(1)
    for _ in range(3):
        assert run(6) < 1.6
