"""MCP tools in graphs: a Python "model" node asks for tool calls, the
built-in tool_dispatch node awaits the MCP tools from the engine's thread."""
import json

import pytest

import tarvello_engine as te


class Model(te.GraphNode):
    """Writes one assistant message asking for the given tool calls."""

    def __init__(self, name, calls):
        super().__init__(name)
        self.calls = calls

    def run(self, input):
        tool_calls = [{"id": str(i), "name": name, "arguments": json.dumps(args)}
                      for i, (name, args) in enumerate(self.calls)]
        return [te.ChannelWrite("messages", [{"role": "assistant", "content": "", "tool_calls": tool_calls}])]


def run_graph(node_type, tools, calls):
    model = node_type(Model, calls)
    definition = {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"model": {"type": model}, "tools": {"type": "tool_dispatch"}},
        "edges": [{"from": te.START_NODE, "to": "model"}, {"from": "model", "to": "tools"},
                  {"from": "tools", "to": te.END_NODE}],
    }
    if all(isinstance(t, te._tarvello.Tool) for t in tools):
        ctx = te.NodeContext(tools=tools)
    else:  # Python tools join through the context's Python tool list
        ctx = te.NodeContext()
        ctx._pytools = tools
    engine = te.GraphEngine.compile(definition, ctx)
    return engine.run(te.RunConfig("mcp", input={"messages": [{"role": "user", "content": "go"}]}))


def tool_answers(result, channel):
    return [(m["tool_call_id"], m["tool_status"], m["content"])
            for m in channel(result.output, "messages") if m["role"] == "tool"]


class Inline(te.Tool):
    def __init__(self):
        super().__init__("local")

    def execute(self, args):
        return "local:" + json.dumps(args)


def test_mcp_tools_beside_python_tools_in_a_run(make_client, node_type, channel):
    tools = make_client().get_tools()
    result = run_graph(node_type, tools + [Inline()], [
        ("add", {"a": 2, "b": 3}),
        ("fail", {}),
        ("rpc_error", {}),
        ("local", {"k": 1}),
    ])
    answers = tool_answers(result, channel)
    assert answers[0] == ("0", "succeeded", "5")
    assert answers[1][:2] == ("1", "failed") and "the tool failed" in answers[1][2]
    assert answers[2][:2] == ("2", "failed") and "refused by the peer" in answers[2][2]
    assert answers[3] == ("3", "succeeded", 'local:{"k": 1}')


def test_two_mcp_calls_of_one_step_overlap_on_one_thread(make_client, node_type, channel):
    # Each meet call answers "met" only while the other is in progress too, so
    # both answering "met" shows that neither call held the engine's thread.
    tools = make_client().get_tools()
    result = run_graph(node_type, tools, [("meet", {"count": 2, "seconds": 20}),
                                          ("meet_too", {"count": 2, "seconds": 20})])
    assert [a[2] for a in tool_answers(result, channel)] == ["met", "met"]


def test_the_tools_outlive_the_client_in_a_graph(make_client, node_type, channel):
    client = make_client()
    tools = client.get_tools()
    del client
    result = run_graph(node_type, tools, [("echo", {"v": 1})])
    assert tool_answers(result, channel) == [("0", "succeeded", '{"v": 1}')]


@pytest.mark.parametrize("make_client", ["http"], indirect=True)
def test_a_timed_out_call_fails_its_tool_message(make_client, node_type, channel):
    tools = make_client(timeout=0.5).get_tools()
    result = run_graph(node_type, tools, [("slow", {"seconds": 30}), ("echo", {"x": 2})])
    answers = tool_answers(result, channel)
    assert answers[0][1] == "failed" and "timed out" in answers[0][2]
    assert answers[1] == ("1", "succeeded", '{"x": 2}')
