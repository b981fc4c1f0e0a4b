"""Large values (the engine builds each in an arena of its own and frees it all
at once) through every store and what moves them: overwrites, appends from
parallel branches, subgraphs, Sends, pauses and resumes from a fresh engine,
one input split between channels, and many threads at once."""
import gc
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import tarvello_engine as te

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _checkpoint_db import fresh, open_store  # noqa: E402
from support import SANITIZED, child_env  # noqa: E402

S, E = te.START_NODE, te.END_NODE


def doc(n, salt=0):
    """A value well past the size the engine builds in an arena: long and
    non-ASCII strings, long member names, nulls, floats and nesting."""
    return {"title": f"doc-{salt}", "items": [
        {"id": i + salt, "name": f"widget-{i}", "text": "é✓" * (i % 3) + " a text longer than sixteen bytes",
         "a member name longer than sixteen bytes": [i, None, 0.5 + i, {"deep": [salt] * 3}]}
        for i in range(n)]}


def rows(tag, n=300):
    return [{"tag": tag, "i": i, "text": f"{tag} row {i} with a text past the short-string size"} for i in range(n)]


class Overwrite(te.GraphNode):
    def __init__(self, name, channel, value):
        super().__init__(name)
        self.channel, self.value = channel, value

    def run(self, input):
        return [te.ChannelWrite(self.channel, self.value, te.ChannelWrite.OVERWRITE)]


class Append(te.GraphNode):
    def __init__(self, name, tag):
        super().__init__(name)
        self.tag = tag

    def run(self, input):
        return [te.ChannelWrite("items", rows(self.tag))]


class FanOut(te.GraphNode):
    def run(self, input):
        return [te.Send("sent", {"part": rows(f"send-{k}", 100)}) for k in range(3)]


class TakeSent(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("items", input.state.get("part"))]


class Ask(te.GraphNode):
    """Pauses with a large value; the answer (large too) is written as the doc."""

    def run(self, input):
        if input.ctx.resume_value is None:
            raise te.NodeInterrupt("review", doc(300, salt=7))
        return [te.ChannelWrite("doc", input.ctx.resume_value, te.ChannelWrite.OVERWRITE)]


def composed(node_type):
    """write -> (a, b, fan in parallel; fan Sends to `sent` x3) -> sub -> ask."""
    inner = {"channels": {"doc": {}}, "nodes": {"n": {"type": node_type(Overwrite, "doc", doc(400, salt=2))}},
             "edges": [{"from": S, "to": "n"}, {"from": "n", "to": E}]}
    nodes = {
        "write": {"type": node_type(Overwrite, "doc", doc(400, salt=1))},
        "a": {"type": node_type(Append, "a")},
        "b": {"type": node_type(Append, "b")},
        "fan": {"type": node_type(FanOut)},
        "sent": {"type": node_type(TakeSent)},
        "sub": {"type": "subgraph", "config": {"definition": inner}},
        "ask": {"type": node_type(Ask)},
    }
    edges = [{"from": S, "to": "write"}, {"from": "write", "to": "a"}, {"from": "write", "to": "b"},
             {"from": "write", "to": "fan"}, {"from": "a", "to": "sub"}, {"from": "b", "to": "sub"},
             {"from": "fan", "to": "sub"}, {"from": "sub", "to": "ask"}, {"from": "ask", "to": E}]
    channels = {"doc": {}, "items": {"reducer": "append", "default": []}, "part": {}}
    return {"channels": channels, "nodes": nodes, "edges": edges}


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres", "python"])
def test_large_values_through_every_store_and_composition(node_type, tmp_path, kind):
    definition = composed(node_type)
    store = open_store(kind, tmp_path)
    thread = fresh("large")
    paused = te.GraphEngine.compile(definition, te.NodeContext(), store).run(te.RunConfig(thread))
    assert paused.interrupted and paused.interrupt_value == doc(300, salt=7)
    assert paused.output["channels"]["doc"] == doc(400, salt=2)

    # A fresh engine: what it resumes from comes back from the store.
    answer = doc(500, salt=3)
    done = te.GraphEngine.compile(definition, te.NodeContext(), store).resume(thread, answer)
    assert done.status == te.RunStatus.Completed
    channels = done.output["channels"]
    assert channels["doc"] == answer
    items = channels["items"]
    assert sorted(items, key=lambda r: (r["tag"], r["i"])) == sorted(
        rows("a") + rows("b") + [r for k in range(3) for r in rows(f"send-{k}", 100)],
        key=lambda r: (r["tag"], r["i"]))

    # Every checkpoint still reads whole, newest first.
    history = store.list(thread, 100)
    docs = [c.channel_values.get("doc") for c in history]
    assert docs[0] == answer and doc(400, salt=1) in docs and doc(400, salt=2) in docs
    assert all(d in (None, answer, doc(400, salt=1), doc(400, salt=2)) for d in docs)
    del history, paused, done
    store.delete_thread(thread)
    assert store.list(thread, 10) == []


def test_one_input_split_between_channels_and_a_write_returned_twice(node_type):
    # The input arrives as one value and becomes two channels; a write object
    # the node keeps is copied out each time it is returned.
    kept = te.ChannelWrite("a", doc(300, salt=4), te.ChannelWrite.OVERWRITE)

    class Keep(te.GraphNode):
        def run(self, input):
            return [kept]

    class Rewrite(te.GraphNode):
        def run(self, input):
            return [te.ChannelWrite("a", doc(300, salt=5), te.ChannelWrite.OVERWRITE)]

    names = ["k0", "r0", "k1", "r1"]
    path = [S, *names, E]
    types = {"k": node_type(Keep), "r": node_type(Rewrite)}
    definition = {"channels": {"a": {}, "b": {}}, "nodes": {n: {"type": types[n[0]]} for n in names},
                  "edges": [{"from": x, "to": y} for x, y in zip(path, path[1:])]}
    store = te.InMemoryCheckpointStore()
    engine = te.GraphEngine.compile(definition, te.NodeContext(), store)
    given = {"a": doc(300, salt=8), "b": doc(300, salt=9)}
    out = engine.run(te.RunConfig("split", given)).output["channels"]
    assert out == {"a": doc(300, salt=5), "b": doc(300, salt=9)}
    assert kept.value == doc(300, salt=4)
    seen = [c.channel_values["a"] for c in store.list("split", 100)]
    assert doc(300, salt=8) in seen and seen.count(doc(300, salt=4)) == 2
    assert all(c.channel_values["b"] == doc(300, salt=9) for c in store.list("split", 100))


def test_many_threads_build_and_free_large_values_at_once(node_type):
    # Values built on one thread are freed on another (a store dropped or a
    # thread deleted elsewhere), while other runs build theirs.
    names = [f"n{i}" for i in range(6)]
    path = [S, *names, E]
    definition = {"channels": {"doc": {}, "items": {"reducer": "append", "default": []}},
                  "nodes": {n: {"type": node_type(Overwrite, "doc", doc(250, salt=i))} for i, n in enumerate(names)},
                  "edges": [{"from": x, "to": y} for x, y in zip(path, path[1:])]}
    shared = te.InMemoryCheckpointStore()
    shared_engine = te.GraphEngine.compile(definition, te.NodeContext(), shared)
    handed = []
    errors = []

    def worker(k):
        try:
            for round_ in range(4):
                own = te.GraphEngine.compile(definition, te.NodeContext(), te.InMemoryCheckpointStore())
                for engine in (own, shared_engine):
                    thread = f"w{k}-{round_}"
                    result = engine.run(te.RunConfig(thread, {"items": rows(thread, 260)}))
                    assert result.output["channels"]["doc"] == doc(250, salt=5)
                    assert result.output["channels"]["items"] == rows(thread, 260)
                handed.append(own)  # dropped, with its store, by another thread
                del own
                shared.delete_thread(f"w{(k + 1) % 6}-{round_}")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def dropper():
        for _ in range(200):
            while handed:
                handed.pop()
            threading.Event().wait(0.005)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(6)] + [threading.Thread(target=dropper)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for c in shared.list("w0-3", 100):
        assert c.channel_values["items"] == rows("w0-3", 260)


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_wide_object_loads_in_about_its_save_time(node_type, tmp_path, kind):
    # One object of many members: each member used to be found by a scan of
    # the ones before it (300k members: minutes to load what saved in a second).
    wide = {f"member-{i}": i for i in range(300_000)}
    definition = {"channels": {"doc": {}},
                  "nodes": {"w": {"type": node_type(Overwrite, "doc", wide)}},
                  "edges": [{"from": S, "to": "w"}, {"from": "w", "to": E}]}
    store = open_store(kind, tmp_path)
    thread = fresh("wide")
    start = time.monotonic()
    te.GraphEngine.compile(definition, te.NodeContext(), store).run(te.RunConfig(thread))
    saved = time.monotonic() - start
    start = time.monotonic()
    latest = store.load_latest(thread)
    loaded = time.monotonic() - start
    assert latest.channel_values["doc"] == wide
    assert list(latest.channel_values["doc"])[-1] == "member-299999"
    assert loaded < max(10 * saved, 5.0)
    store.delete_thread(thread)


ARENA_UNDER_LIMIT = """
import tarvello_engine as te
doc = {"items": [{"id": i, "text": "a text longer than sixteen bytes"} for i in range(20_000)]}
te.ChannelWrite("doc", doc, te.ChannelWrite.OVERWRITE)  # a value large enough for an arena
block = bytearray(1200 << 20)
print("allocated", len(block) >> 20)
"""


@pytest.mark.skipif(SANITIZED,
                    reason="the sanitizers' shadow memory does not fit under a 2 GB limit")
@pytest.mark.parametrize("ulimit", ["-v", "-d"])  # address space (RLIMIT_AS), data (RLIMIT_DATA)
def test_under_a_memory_limit_a_large_value_leaves_the_process_its_memory(ulimit):
    # The arenas' address range used to take 1 GB of a 2 GB limit at the first
    # large value, and a 1.2 GB bytearray that fitted before failed after it.
    command = f'ulimit {ulimit} {2 << 20} && exec "$0" -c "$1"'
    child = subprocess.run(["bash", "-c", command, sys.executable, ARENA_UNDER_LIMIT], env=child_env(),
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.split() == ["allocated", "1200"]


def test_a_large_output_is_made_without_setting_off_the_collector(node_type):
    # Each dict and list made counts towards the next collection: a large
    # output set off one collection after another, each walking the process.
    definition = {"channels": {"doc": {}},
                  "nodes": {"w": {"type": node_type(Overwrite, "doc", doc(3000))}},
                  "edges": [{"from": S, "to": "w"}, {"from": "w", "to": E}]}
    result = te.GraphEngine.compile(definition, te.NodeContext()).run(te.RunConfig("gc"))
    started = []

    def count(phase, info):
        if phase == "start":
            started.append(info["generation"])

    gc.collect()
    gc.callbacks.append(count)
    try:
        output = result.output
    finally:
        gc.callbacks.remove(count)
    assert started == [] and gc.isenabled()
    assert output["channels"]["doc"] == doc(3000)
    gc.disable()  # a collector turned off stays off
    try:
        assert result.output["channels"]["doc"] == doc(3000) and not gc.isenabled()
    finally:
        gc.enable()
