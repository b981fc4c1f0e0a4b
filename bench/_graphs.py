"""Graphs and plain-Python stand-ins shared by the graph benchmarks."""
import itertools

import tarvello_engine as te

_ids = itertools.count()


def register(cls, *args):
    """Registers cls process-wide under a fresh type name; returns the name."""
    name = f"bench_{cls.__name__.lower()}_{next(_ids)}"
    te.NodeFactory.register_type(name, lambda node_name, config, ctx: cls(node_name, *args))
    return name


def chain(node_type, n, channels=None):
    """START -> n0 -> ... -> n{n-1} -> END, every node of node_type."""
    names = [f"n{i}" for i in range(n)]
    path = [te.START_NODE, *names, te.END_NODE]
    return {
        "channels": channels if channels is not None else {"count": {"default": 0}},
        "nodes": {name: {"type": node_type} for name in names},
        "edges": [{"from": a, "to": b} for a, b in zip(path, path[1:])],
    }


class Inc(te.GraphNode):
    """Reads one channel and writes it back plus one."""

    def run(self, input):
        return [te.ChannelWrite("count", input.state.get("count") + 1)]


class PlainState:
    """What a node reads in the plain-Python baselines: a dict behind get()."""

    def __init__(self, values):
        self.values = values

    def get(self, channel):
        return self.values.get(channel)


class PlainInput:
    def __init__(self, values):
        self.state = PlainState(values)


def run_plain(nodes):
    """The baseline of a chain: its nodes called in turn by a Python loop."""
    values = {"count": 0}
    view = PlainInput(values)
    for node in nodes:
        for w in node.run(view):
            values[w.channel] = w.value
    return values
