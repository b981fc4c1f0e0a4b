"""GraphEngine.compile and the engine settings."""
import os
import time

import pytest

import tarvello_engine as te


class Writer(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("out", 1)]


@pytest.fixture
def engine(node_type, chain):
    return te.GraphEngine.compile(chain(node_type(Writer)), te.NodeContext())


def test_no_constructor():
    with pytest.raises(TypeError):
        te.GraphEngine()


@pytest.mark.parametrize("ctx, message", [(None, "^$"), ({}, "Unable to cast Python instance of type")])
def test_compile_needs_a_node_context(node_type, chain, ctx, message):
    with pytest.raises(RuntimeError, match=message):
        te.GraphEngine.compile(chain(node_type(Writer)), ctx)


def test_compile_refuses_a_non_store_before_the_definition(node_type, chain):
    with pytest.raises(RuntimeError):
        te.GraphEngine.compile(object(), te.NodeContext(), store=42)


def test_compile_keeps_its_arguments(engine, node_type, chain):
    ctx = te.NodeContext()
    compiled = te.GraphEngine.compile({**chain(node_type(Writer)), "name": "named"}, ctx)
    assert compiled._pycontext is ctx
    assert compiled.name == "named"
    with pytest.raises(AttributeError):
        compiled.name = "other"
    with pytest.raises(AttributeError):
        compiled._pystore


def test_run_copies_its_config_and_checks_metadata(engine, channel):
    config = te.RunConfig("c1")
    assert channel(engine.run(config).output, "out") == 1
    assert config.cancel_token is None and config.thread_id == "c1"
    assert channel(engine.run(config, te.RunMetadata()).output, "out") == 1
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        engine.run(config, metadata={})


def test_settings(engine):
    engine.set_worker_count(2)
    engine.set_worker_count(0)  # clamps in the engine
    engine.set_worker_count_auto()
    with pytest.raises(TypeError):
        engine.set_worker_count(-1)
    with pytest.raises(RuntimeError, match="^$"):
        engine.set_retry_policy(None)
    engine.set_retry_policy(te.RetryPolicy())
    engine.set_node_cache_enabled("n0", True)
    engine.set_node_cache_max_entries(10)
    engine.clear_node_cache()
    stats = engine.node_cache_stats()
    assert list(stats) == ["size", "hits", "misses", "evictions", "max_entries"]
    assert stats["max_entries"] == 10 and all(isinstance(v, int) for v in stats.values())


@pytest.mark.parametrize("setting", [
    lambda engine, node: engine.set_node_cache_enabled(node, True),
    lambda engine, node: engine.set_node_cache_enabled(node, False),
    lambda engine, node: engine.set_node_retry_policy(node, te.RetryPolicy()),
], ids=["cache_on", "cache_off", "retry_policy"])
def test_node_settings_refuse_a_node_the_graph_does_not_have(node_type, setting):
    # A setting for a node the graph lacks would do nothing, without a word: a typo, or a subgraph's inner node.
    writer = node_type(Writer)
    inner = {"channels": {"out": {}}, "nodes": {"deep": {"type": writer}},
             "edges": [{"from": te.START_NODE, "to": "deep"}, {"from": "deep", "to": te.END_NODE}]}
    middle = {"channels": {"out": {}}, "nodes": {"mid": {"type": "subgraph", "config": {"definition": inner}}},
              "edges": [{"from": te.START_NODE, "to": "mid"}, {"from": "mid", "to": te.END_NODE}]}
    definition = {"channels": {"out": {}},
                  "nodes": {"writer": {"type": writer}, "outer": {"type": "subgraph", "config": {"definition": middle}}},
                  "edges": [{"from": te.START_NODE, "to": "writer"}, {"from": "writer", "to": "outer"},
                            {"from": "outer", "to": te.END_NODE}]}
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    with pytest.raises(ValueError, match=r"the graph has no node 'wrtier' \(its nodes: writer, outer\)$"):
        setting(engine, "wrtier")
    with pytest.raises(ValueError, match="the graph has no node 'deep'; 'deep' is a node inside the subgraph node "
                                         "'outer/mid', whose inner nodes are not this graph's: set it on the subgraph "
                                         "node 'outer'"):
        setting(engine, "deep")
    setting(engine, "writer")  # a node of the graph takes it


def test_node_cache_replays_a_pure_node(node_type, chain):
    calls = []

    class Counted(te.GraphNode):
        def run(self, input):
            calls.append(1)
            return [te.ChannelWrite("out", 1)]

    engine = te.GraphEngine.compile(chain(node_type(Counted)), te.NodeContext())
    engine.set_node_cache_enabled("n0", True, te.CacheScope.Reusable)
    engine.run(te.RunConfig("k1"))
    engine.run(te.RunConfig("k2"))
    assert len(calls) == 1
    assert engine.node_cache_stats()["hits"] == 1


def test_stores_are_kept_on_the_engine(engine):
    store = te.InMemoryStore()
    engine.set_store(store)
    assert engine.get_store() is store and engine._pystore is store
    engine.set_store(None)
    assert engine.get_store() is None and engine._pystore is None
    engine.set_hook_runtime(None)
    engine.set_runtime_interposition(None)


def _native_threads():
    return len(os.listdir("/proc/self/task"))


def test_engine_with_a_pool_dies_quietly(node_type, chain):
    engine = te.GraphEngine.compile(chain(node_type(Writer)), te.NodeContext())
    engine.set_worker_count(3)
    result = engine.run(te.RunConfig("d1"))
    assert not result.interrupted
    with_pool = _native_threads()
    del engine  # joins its pool with the GIL released
    assert _native_threads() <= with_pool - 3


def test_worker_count_has_a_maximum(engine, channel):
    before = _native_threads()
    for too_many in (1025, 100000, 2**64 - 1):
        with pytest.raises(ValueError, match="more than the maximum of 1024"):
            engine.set_worker_count(too_many)
    assert _native_threads() <= before  # refused before any thread started
    started = time.monotonic()
    engine.set_worker_count(1024)
    with_pool = _native_threads()
    engine.set_worker_count(1)
    elapsed = time.monotonic() - started
    assert with_pool >= before + 1024 and _native_threads() <= before
    # Well under a second on a quiet machine (bench/worker_pool_max.py prints
    # the figure); the bound only catches threads handed the GIL one by one.
    assert elapsed < 10
    assert channel(engine.run(te.RunConfig("max")).output, "out") == 1
