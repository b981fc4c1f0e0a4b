"""Process-wide registries look their callables up by name at every call; a
GraphRegistry captures them and is snapshotted at compile."""
import pytest

import tarvello_engine as te
from tarvello_engine import _tarvello


class Add(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("total", 2)]


def summing(chain, node, reducer):
    return {**chain(node, node), "channels": {"total": {"reducer": reducer, "default": 1}}}


def test_process_wide_reducer_follows_its_dict_entry(node_type, chain, channel, unique):
    reducer = unique("sum")
    te.ReducerRegistry.register_reducer(reducer, lambda current, incoming: current + incoming)
    engine = te.GraphEngine.compile(summing(chain, node_type(Add), reducer), te.NodeContext())
    assert channel(engine.run(te.RunConfig("r1")).output, "total") == 5
    _tarvello._python_reducers[reducer] = lambda current, incoming: current * 10 + incoming
    assert channel(engine.run(te.RunConfig("r2")).output, "total") == 122  # no re-registration, same engine
    del _tarvello._python_reducers[reducer]
    with pytest.raises(RuntimeError, match=f"reducer '{reducer}' is registered with the engine ReducerRegistry but "
                                           "missing from the Python reducer registry"):
        engine.run(te.RunConfig("r3"))


def test_condition_registered_without_a_dict_entry(node_type, chain, unique):
    condition = unique("is_long")
    _tarvello._register_python_condition_internal(condition)
    node = node_type(Add)
    definition = {
        **chain(node),
        "conditional_edges": [{"from": "n0", "condition": condition, "routes": {"x": te.END_NODE}}],
    }
    definition["edges"] = definition["edges"][:1]
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    with pytest.raises(RuntimeError, match=f"condition '{condition}' is registered with the engine "
                                           "ConditionRegistry but missing"):
        engine.run(te.RunConfig("c1"))


def test_missing_factory_names_the_type(chain, unique):
    kind = unique("ghost")
    _tarvello._register_python_factory_internal(kind)
    with pytest.raises(RuntimeError, match=f"node type '{kind}' is registered with the engine NodeFactory"):
        te.GraphEngine.compile(chain(kind), te.NodeContext())


@pytest.mark.parametrize("cls", [te.ReducerRegistry, te.ConditionRegistry, te.NodeFactory])
def test_singletons(cls):
    with pytest.raises(TypeError, match="No constructor defined"):
        cls()
    assert cls.instance() is not None


@pytest.mark.parametrize("bad", [5, None])
def test_register_refuses_non_callables(bad, unique):
    name = unique("nope")
    with pytest.raises(TypeError):
        te.ReducerRegistry.register_reducer(name, bad)
    assert name not in _tarvello._python_reducers


def test_graph_registry_is_isolated_and_snapshotted(node_type, chain, channel, unique):
    kind = unique("scoped_add")
    reducer = unique("scoped_sum")
    registry = te.GraphRegistry()
    registry.register_type(kind, lambda name, config, ctx: Add(name))
    registry.register_reducer(reducer, lambda current, incoming: current + incoming)
    engine = te.GraphEngine.compile(summing(chain, kind, reducer), te.NodeContext(), registry=registry)
    registry.register_reducer(reducer, lambda current, incoming: -1)  # too late for this engine
    assert channel(engine.run(te.RunConfig("g1")).output, "total") == 5

    # The process-wide palette does not know the scoped names.
    with pytest.raises(RuntimeError):
        te.GraphEngine.compile(summing(chain, kind, reducer), te.NodeContext())


@pytest.mark.parametrize("fallback, finds_global", [(None, False), (False, False), (True, True), (1, True)])
def test_graph_registry_fallback(node_type, chain, fallback, finds_global):
    process_wide = node_type(Add)
    registry = te.GraphRegistry() if fallback is None else te.GraphRegistry(fallback)
    if finds_global:
        te.GraphEngine.compile(chain(process_wide), te.NodeContext(), registry=registry)
    else:
        with pytest.raises(RuntimeError):
            te.GraphEngine.compile(chain(process_wide), te.NodeContext(), registry=registry)


def test_graph_registry_argument_types():
    with pytest.raises(TypeError):
        te.GraphRegistry("yes")
    with pytest.raises(TypeError):
        te.GraphRegistry().register_reducer("x", None)


def test_export_schema(unique):
    registry = te.GraphRegistry()
    kind = unique("exported")
    registry.register_type(kind, lambda *args: None)
    assert te.export_schema() == te.export_schema(None)
    first = te.export_schema(registry)
    assert first == registry.export_schema()
    assert kind in str(first)
    first.clear()
    assert te.export_schema(registry) != first
    with pytest.raises(TypeError):
        te.export_schema(42)
