"""Several tasks of one step writing a channel without a reducer: the step fails
naming the channel and the writers instead of keeping one write; validate()
warns where it can see it."""
import pytest

import tarvello_engine as te


class Fan(te.GraphNode):
    def run(self, input):
        return [te.Send("worker", {"item": i}) for i in range(4)]


class Worker(te.GraphNode):
    mode = te.ChannelWrite.REDUCE

    def run(self, input):
        item = input.state.get("item")
        return [te.ChannelWrite("total", item, self.mode), te.ChannelWrite("seen", [item])]


class Overwriting(Worker):
    mode = te.ChannelWrite.OVERWRITE


class Twice(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("total", 1), te.ChannelWrite("total", 2)]


def fan_out(fan, worker, total=None):
    channels = {"seen": {"reducer": "append", "default": []}}
    if total is not None:
        channels["total"] = total
    return {
        "channels": channels,
        "nodes": {"fan": {"type": fan}, "worker": {"type": worker}},
        "edges": [{"from": te.START_NODE, "to": "fan"}, {"from": "worker", "to": te.END_NODE}],
    }


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("total", [None, {}, {"reducer": "overwrite", "default": 0}])
def test_parallel_sends_writing_a_channel_without_a_reducer_fail(node_type, total, workers):
    engine = te.GraphEngine.compile(fan_out(node_type(Fan), node_type(Worker), total), te.NodeContext(),
                                    te.InMemoryCheckpointStore())
    engine.set_worker_count(workers)
    with pytest.raises(RuntimeError, match=r"channel 'total' has no reducer, but several tasks of one step wrote "
                                           r"it: 'worker' \(4 tasks\)"):
        engine.run(te.RunConfig("lost"))
    # Nothing of the failed step was committed.
    assert engine.get_state("lost")["channels"]["seen"]["value"] == []


@pytest.mark.parametrize("worker, total, expected", [
    (Worker, {"reducer": "append", "default": []}, [0, 1, 2, 3]),  # a reducer keeps every write
    (Overwriting, {}, 3),  # OVERWRITE: the last in task order is meant to win
])
def test_reducers_and_overwrites_are_unchanged(node_type, worker, total, expected):
    engine = te.GraphEngine.compile(fan_out(node_type(Fan), node_type(worker), total), te.NodeContext())
    engine.set_worker_count(4)
    out = engine.run(te.RunConfig("kept")).output["channels"]
    assert out["total"] == expected and sorted(out["seen"]) == [0, 1, 2, 3]


class Write(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("x", self.get_name())]


def test_parallel_branches_are_named_and_single_writers_pass(node_type):
    write, twice = node_type(Write), node_type(Twice)
    branches = {
        "nodes": {"a": {"type": write}, "b": {"type": write}, "c": {"type": twice}},
        "edges": [{"from": te.START_NODE, "to": "a"}, {"from": te.START_NODE, "to": "b"},
                  {"from": "a", "to": "c"}, {"from": "b", "to": te.END_NODE}, {"from": "c", "to": te.END_NODE}],
    }
    with pytest.raises(RuntimeError, match=r"channel 'x' has no reducer, .*: 'a', 'b'\."):
        te.GraphEngine.compile(branches, te.NodeContext()).run(te.RunConfig("t"))
    # One task writing a channel twice, and writers in different steps, keep working.
    branches["edges"][1] = {"from": "a", "to": "b"}
    out = te.GraphEngine.compile(branches, te.NodeContext()).run(te.RunConfig("t")).output["channels"]
    assert out["total"] == 2 and out["x"] == "b"


def test_validate_warns_where_it_sees_parallel_writers():
    def llm_graph(messages, **extra):
        definition = {
            "nodes": {"a": {"type": "llm_call"}, "b": {"type": "llm_call"}},
            "edges": [{"from": te.START_NODE, "to": "a"}, {"from": te.START_NODE, "to": "b"},
                      {"from": "a", "to": te.END_NODE}, {"from": "b", "to": te.END_NODE}],
        }
        if messages is not None:
            definition["channels"] = {"messages": messages}
        definition.update(extra)
        return definition

    def lost(definition):
        return [d for d in te.validate(definition).warnings() if d.code == "E12"]

    for messages in (None, {}, {"reducer": "overwrite"}):
        found = lost(llm_graph(messages))
        assert len(found) == 1 and found[0].severity == "warning"
        assert found[0].witness == {"channel": "messages", "nodes": ["a", "b"]}
        assert "channel 'messages' has no reducer" in found[0].message
    assert lost(llm_graph({"reducer": "append"})) == []
    # The routes of one conditional edge are one branch: only one of them runs.
    routed = llm_graph(None, edges=[{"from": "a", "to": te.END_NODE}, {"from": "b", "to": te.END_NODE}],
                       conditional_edges=[{"from": te.START_NODE, "condition": "route_channel",
                                           "routes": {"a": "a", "b": "b"}}])
    assert lost(routed) == []
    # A node no edge reaches may be a Send target, run as several tasks of one step.
    send_target = {
        "channels": {"messages": {}},
        "nodes": {"a": {"type": "llm_call", "config": {"messages_channel": "chat"}}, "t": {"type": "tool_dispatch"}},
        "edges": [{"from": te.START_NODE, "to": "a"}, {"from": "a", "to": te.END_NODE},
                  {"from": "t", "to": te.END_NODE}],
    }
    found = lost(send_target)
    assert [d.witness for d in found] == [{"channel": "messages", "nodes": ["t"]}]
