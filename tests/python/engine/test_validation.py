"""validate() reports what compile() would refuse; upgrade_topology() lifts legacy definitions."""
import copy

import pytest

import tarvello_engine as te


class Noop(te.GraphNode):
    def run(self, input):
        return None


def test_schema_version():
    assert te.TOPOLOGY_SCHEMA_VERSION == 1


def test_clean_definition(node_type, chain):
    report = te.validate(chain(node_type(Noop)))
    assert not report.has_errors() and bool(report) and report.errors() == []


def test_dangling_edge_and_unknown_type(node_type, chain, unique):
    definition = chain(node_type(Noop))
    definition["nodes"]["n1"] = {"type": unique("no_such_type")}
    definition["edges"].append({"from": "n0", "to": "nowhere"})
    definition["edges"].append({"from": "n0", "to": "n1"})
    definition["edges"].append({"from": "n1", "to": te.END_NODE})
    report = te.validate(definition)
    assert report.has_errors() and not report
    codes = {d.code for d in report.errors()}
    assert {"E3", "E4"} <= codes
    unknown = next(d for d in report.errors() if d.code == "E3")
    assert unknown.severity == "error" and unknown.witness["node"] == "n1"
    assert repr(unknown) == f"<error E3 {unknown.path}: {unknown.message}>"
    assert "E4" in report.summary()
    with pytest.raises(RuntimeError):
        te.GraphEngine.compile(definition, te.NodeContext())


def test_views_and_copies(node_type, chain):
    definition = chain(node_type(Noop))
    definition["edges"].append({"from": "n0", "to": "nowhere"})
    report = te.validate(definition)
    assert report.diagnostics is not report.diagnostics
    kept = report.diagnostics[0]
    witness = kept.witness
    witness["changed"] = True
    assert "changed" not in kept.witness
    del report
    assert kept.code  # the view keeps its report alive
    with pytest.raises(TypeError):
        te.Diagnostic()
    with pytest.raises(TypeError):
        te.ValidationReport()


def test_legacy_definition_compiles_after_upgrade(node_type, channel):
    kind = node_type(Noop)
    legacy = {
        "nodes": [{"name": "a", "type": kind, "size": 3}],
        "edges": [["a", te.END_NODE]],
        "entry_point": "a",
        "owner": "ops",
    }
    before = copy.deepcopy(legacy)
    with pytest.raises(RuntimeError, match="upgrade_topology"):
        te.GraphEngine.compile(legacy, te.NodeContext())
    upgraded = te.upgrade_topology(legacy)
    assert legacy == before
    assert upgraded["nodes"]["a"]["config"] == {"size": 3}
    assert any(key.startswith("x-upgraded-") for key in upgraded)
    engine = te.GraphEngine.compile(upgraded, te.NodeContext())
    assert not engine.run(te.RunConfig("u1")).interrupted
