"""validate() reports what compile() refuses; upgrade_topology() output validates."""
import pytest

import tarvello_engine as te


class Noop(te.GraphNode):
    def run(self, input):
        return None


def errors_of(definition):
    return [(d.code, d.path) for d in te.validate(definition).errors()]


@pytest.mark.parametrize("change, expected", [
    (lambda d: d.update(schema_version=None), [("E2", "schema_version")]),
    (lambda d: d.update(schema_version=2), [("E2", "schema_version")]),
    (lambda d: d.update(channels="x"), [("E2", "channels")]),
    (lambda d: d["nodes"].update(bad=5), [("E2", "nodes.bad")]),
    (lambda d: d["edges"].append({"to": "n0"}), [("E2", "edges[2]")]),
    (lambda d: d.update(conditional_edges=[{"from": "n0"}]), [("E2", "conditional_edges[0]")]),
    (lambda d: d["nodes"].update(s={"type": "subgraph"}), [("E2", "nodes.s.config.definition")]),
    (lambda d: d["nodes"].update(s={"type": "subgraph", "config": {"definition": []}}),
     [("E2", "nodes.s.config.definition")]),
    # An append channel starts from its default: {} would be its first item.
    (lambda d: d.update(channels={"log": {"reducer": "append", "default": {}}}), [("E2", "channels.log")]),
    (lambda d: d.update(channels={"log": {"reducer": "append", "default": 0}}), [("E2", "channels.log")]),
])
def test_malformed_pieces_are_reported_and_refused_alike(node_type, chain, change, expected):
    definition = chain(node_type(Noop))
    change(definition)
    assert errors_of(definition) == expected
    with pytest.raises(RuntimeError):
        te.GraphEngine.compile(definition, te.NodeContext())


def test_an_append_channel_starts_from_a_list_or_nothing(node_type, chain):
    for default in ([], [0], None):
        definition = chain(node_type(Noop))
        definition["channels"] = {"log": {"reducer": "append", "default": default}}
        assert errors_of(definition) == []
    definition["channels"] = {"log": {"reducer": "append", "default": {}}}
    with pytest.raises(RuntimeError, match=r"channel 'log' appends, and its default \{\} is no list"):
        te.GraphEngine.compile(definition, te.NodeContext())


def test_a_subgraphs_own_findings_appear_under_its_node(node_type, chain):
    kind = node_type(Noop)
    inner = chain(kind)
    inner["edges"].append({"from": "n0", "to": "ghost"})
    definition = chain(kind)
    definition["nodes"]["s"] = {"type": "subgraph", "config": {"definition": inner}}
    definition["edges"] += [{"from": "n0", "to": "s"}, {"from": "s", "to": te.END_NODE}]
    assert errors_of(definition) == [("E4", "nodes.s.config.definition.edges[2]")]
    inner["edges"].pop()
    assert te.validate(definition)
    assert te.GraphEngine.compile(definition, te.NodeContext()).run(te.RunConfig("s")).execution_trace == ["n0", "s"]


@pytest.mark.parametrize("definition", [[], "graph", {"nodes": [], "entry_point": "a"}])
def test_what_is_no_definition_at_all_still_raises(definition):
    with pytest.raises(RuntimeError, match="graph definition"):
        te.validate(definition)


def test_upgraded_legacy_conditional_edges_validate_and_run(node_type):
    kind = node_type(Noop)
    legacy = {
        "nodes": [{"name": "a", "type": kind}, {"name": "b", "type": kind}],
        "entry_point": "a",
        "edges": [{"source": "a", "condition": "route_channel", "mapping": {"go": "b", "stop": "END"},
                   "default": "END"}],
        "conditional_edges": [{"source": "b", "condition": "route_channel", "mapping": {"go": "END"},
                               "default": "END", "owner": "ops"}],
    }
    upgraded = te.upgrade_topology(legacy)
    assert [c["from"] for c in upgraded["conditional_edges"]] == ["a", "b"]
    assert upgraded["conditional_edges"][1]["x-upgraded-owner"] == "ops"
    assert te.validate(upgraded)
    result = te.GraphEngine.compile(upgraded, te.NodeContext()).run(te.RunConfig("up", {"route": "go"}))
    assert result.execution_trace == ["a", "b"]


def test_reachability_findings_follow_edges_routes_and_joins(node_type):
    kind = node_type(Noop)
    # a -> (route) b; a and b join into j; c only by Send; d joins on c; e has no way out.
    definition = {
        "nodes": {name: {"type": kind} for name in ("a", "b", "j", "c", "d", "e")},
        "edges": [
            {"from": te.START_NODE, "to": "a"},
            {"from": ["a", "b", "a"], "to": "j"},
            {"from": "j", "to": "e"},
            {"from": ["j", "c"], "to": "d"},
            {"from": "c", "to": te.END_NODE},
            {"from": "d", "to": te.END_NODE},
        ],
        "conditional_edges": [{"from": "a", "condition": "route_channel", "routes": {"go": "b"}}],
    }
    findings = [(d.code, d.severity, d.path) for d in te.validate(definition).diagnostics]
    assert findings == [
        ("E10", "error", "edges[1]"),  # a listed twice: the join can never complete
        ("E10", "error", "edges[3]"),  # c is reached by no edge or route
        ("E7", "warning", "nodes.c"),
        ("E7", "warning", "nodes.d"),
        ("E11", "warning", "nodes.e"),
    ]
    del definition["edges"][1]["from"][2]
    definition["edges"][3]["from"] = ["j", "b"]
    assert [(d.code, d.path) for d in te.validate(definition).diagnostics] == [
        ("E7", "nodes.c"), ("E11", "nodes.e")]
