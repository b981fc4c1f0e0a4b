"""The program registry builder seals process-wide registrations into a snapshot."""
import pytest

import tarvello_engine as te
from tarvello_engine import _tarvello

SEALED = "ProgramRegistryBuilder is already sealed"


@pytest.fixture
def registrations(echo_type, unique):
    reducer, condition = unique("longest"), unique("is_done")
    te.ReducerRegistry.register_reducer(reducer, lambda current, incoming: max(current or "", incoming, key=len))
    te.ConditionRegistry.register_condition(condition, lambda state: "done")
    return echo_type, reducer, condition


def build(registrations, order=(0, 1, 2)):
    node, reducer, condition = registrations
    builder = te.ProgramRegistryBuilder()
    adds = [
        lambda: builder.add_registered_node(node, "1.2.0", "sha256:n", ["net"], ["writes:log"],
                                            te.ExecutionGuarantee.Recorded),
        lambda: builder.add_registered_reducer(reducer, "0.1.0", "sha256:r"),
        lambda: builder.add_registered_condition(condition, "2.0.0", "sha256:c"),
    ]
    for i in order:
        assert adds[i]() is builder  # calls chain on the very same object
    return builder.build()


def test_fingerprint_is_stable_and_follows_content(registrations):
    first, second = build(registrations), build(registrations, order=(2, 0, 1))
    assert first.fingerprint == second.fingerprint and first.fingerprint.startswith("sha256:")
    assert first.serialize_canonical() == second.serialize_canonical()
    node, reducer, condition = registrations
    other = te.ProgramRegistryBuilder().add_registered_node(node, "1.2.1", "sha256:n").build()
    assert other.fingerprint != first.fingerprint


def test_manifest_lists_entries_and_builtins(registrations):
    node, reducer, condition = registrations
    manifest = build(registrations).manifest
    entries = {(e["kind"], e["name"]): e for e in manifest["executables"]}
    assert list(entries) == [("node", node), ("reducer", reducer), ("condition", condition)]
    n = entries[("node", node)]
    assert (n["semantic_version"], n["implementation_digest"], n["origin"]) == \
        ("1.2.0", "sha256:n", "python-registered-executable")
    assert (n["required_capabilities"], n["declared_effects"], n["execution_guarantee"]) == \
        (["net"], ["writes:log"], "recorded")
    assert (n["config_schema"], n["effects"]) == ({"type": "object"}, {})  # registrations declare neither
    for key in [("reducer", reducer), ("condition", condition)]:
        e = entries[key]
        assert (e["required_capabilities"], e["declared_effects"], e["execution_guarantee"]) == ([], [], "strict")
    assert "append" in manifest["builtins"]["reducers"] and "route_channel" in manifest["builtins"]["conditions"]
    assert manifest is not build(registrations).manifest


def test_builtin_node_type_keeps_its_schema():
    manifest = te.ProgramRegistryBuilder().add_registered_node("subgraph", "1", "d").build().manifest
    assert manifest["executables"][0]["config_schema"]["required"] == ["definition"]


@pytest.mark.parametrize("later", [
    lambda b: b.build(),
    lambda b: b.add_registered_node("tool_dispatch", "1", "d"),
    lambda b: b.add_registered_reducer("append", "1", "d"),
    lambda b: b.add_registered_condition("route_channel", "1", "d"),
])
def test_every_call_after_build_is_refused(later):
    builder = te.ProgramRegistryBuilder().add_registered_reducer("append", "1", "d")
    snapshot = builder.build()
    with pytest.raises(RuntimeError, match=SEALED):
        later(builder)
    assert snapshot.fingerprint  # the snapshot stays usable


def test_duplicate_and_unknown_names_are_refused_and_leave_the_builder_open(echo_type):
    builder = te.ProgramRegistryBuilder().add_registered_node(echo_type, "1", "d").add_registered_reducer(
        "append", "1", "d")
    for add, match in [
        (lambda: builder.add_registered_node(echo_type, "2", "e"), f"duplicate node '{echo_type}'"),
        (lambda: builder.add_registered_reducer("append", "2", "e"), "duplicate reducer 'append'"),
        (lambda: builder.add_registered_node("no_such_type", "1", "d"), "unknown node type 'no_such_type'"),
        (lambda: builder.add_registered_reducer("no_such_reducer", "1", "d"), "no reducer implementation"),
        (lambda: builder.add_registered_condition("no_such_condition", "1", "d"), "no condition implementation"),
    ]:
        with pytest.raises(ValueError, match=match):
            add()
    # A reducer and a node type may share a name: kinds are separate.
    assert builder.add_registered_condition("has_tool_calls", "1", "d") is builder
    kinds = [e["kind"] for e in builder.build().manifest["executables"]]
    assert kinds == ["node", "reducer", "condition"]


@pytest.mark.parametrize("bad", [
    dict(required_capabilities="net"),
    dict(declared_effects=[1]),
    dict(execution_guarantee=0),
])
def test_wrong_argument_types(echo_type, bad):
    with pytest.raises(TypeError):
        te.ProgramRegistryBuilder().add_registered_node(echo_type, "1", "d", **bad)
