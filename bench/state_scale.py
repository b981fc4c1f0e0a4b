"""state-scale: a 20-node chain of Python nodes whose state holds a 1 KB, 10 KB,
100 KB or 1 MB document, rewritten by every node or written by none, with no
store and with the in-memory checkpoint store.

Each figure is what the document adds, against its floor measured in the same run:
- rewritten, no store: the extra cost per step of a node writing the document
  over one writing a small number; floor: the boundary conversion of the
  written value (building its ChannelWrite). Target <= 1.2x.
- rewritten and unchanged, in-memory checkpoints: the extra cost per step of
  the store; floor: pickle.dumps plus a dict copy of the same state per step.
  Target <= 0.5x.
- unchanged, no store: the extra cost per run of a document given as input
  and read back from the output; floor: its input conversion (RunConfig) plus
  its output conversion (RunConfig.input read back). Target <= 1.2x.

Every extra is a median of paired differences: each sample times the run with
the document (or the store) right beside the same run without it (in
alternating order), so a noisy moment shifts both sides alike; where a ratio
to a floor is judged, the floor is timed in the same rounds and the ratio is
the median of the rounds' ratios.

For the 1 MB document also, with SQLite (WAL, synchronous NORMAL) and, when a
server is at hand (TARVELLO_TEST_PG_URI, else scripts/start-postgres), with
PostgreSQL:
- unchanged, checkpoint extra: what an unchanged document adds to each
  checkpoint of a thread that goes on; floor: one plain INSERT of the bytes
  that changed (Python's sqlite3 / psycopg). Target: at most 0.2 ms.
- unchanged, continuing run: a run of that thread going on, against the same
  run of a thread whose state holds nothing large. Target <= 1.1x (noise).
- rewritten, checkpoint extra per step; floor: one plain INSERT of the new
  document's JSON text.
- rewritten, the whole step with the store (over a step writing a small
  number with no store); floor: one boundary conversion of the document plus
  one plain INSERT of its JSON text. Target <= 1.2x.
- rewritten, the whole 20-step run (in memory and SQLite), against the 20
  boundary conversions of the written documents.
- release of a kept thread (21 documents) from the in-memory store, by
  delete_thread and by dropping the store; floor: one pickle round trip of the
  document (the Python way to an isolated copy). Target: at most 5 ms.
- the seal of a committed document (making it the owner of the arena it was
  built in, so that it is freed at once) against its conversion from Python,
  timed inside C++ (build/testing/_tarvello_testing). Target: at most 1%.
- collections of CPython's cyclic collector started while one run's output
  (holding the document) is turned into Python objects, with a heap of
  long-lived objects beside it; floor: those started while pickle.loads makes
  the same document. Target: none.
"""
import gc
import json
import os
import pickle
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.environ.get("TARVELLO_TESTING_DIR",
                                  os.path.join(os.path.dirname(__file__), "..", "build", "testing")))
from _graphs import chain, register  # noqa: E402
from _harness import extra_against, paired_extra, row  # noqa: E402

import _tarvello_testing as tt  # noqa: E402
import tarvello_engine as te  # noqa: E402

NODES = 20
SIZES = (("1 KB", 1_000), ("10 KB", 10_000), ("100 KB", 100_000), ("1 MB", 1_000_000))


def document(target_bytes, salt=0):
    """A JSON-like dict of about target_bytes when dumped: a list of small records."""
    def item(i):
        return {"id": i + salt, "name": f"widget-{i}", "tags": ["a", "b", "c"], "price": 12.5 + i,
                "active": i % 2 == 0, "owner": None, "dims": {"w": 1, "h": 2, "d": i}}
    per_item = len(json.dumps(item(0))) + 2
    doc = {"title": "document", "items": [item(i) for i in range(max(1, target_bytes // per_item))]}
    while len(json.dumps(doc)) < target_bytes:
        doc["items"].append(item(len(doc["items"])))
    return doc


class WriteDoc(te.GraphNode):
    """Rewrites the document with one of two prepared versions."""

    def __init__(self, name, docs):
        super().__init__(name)
        self.docs = docs
        self.turn = 0

    def run(self, input):
        self.turn ^= 1
        return [te.ChannelWrite("doc", self.docs[self.turn], te.ChannelWrite.OVERWRITE)]


class WriteCount(te.GraphNode):
    """Writes a small number: the same step without a large value."""

    def run(self, input):
        return [te.ChannelWrite("count", 1, te.ChannelWrite.OVERWRITE)]


def timed(fns, repeats=7, min_time=0.05):
    """Median ns per call of each fn, measured in turns (one noisy moment
    touches all alike); each fn is called enough times per turn to last min_time."""
    numbers = []
    for fn in fns:
        fn()
        number, start = 1, time.perf_counter()
        fn()
        once = max(time.perf_counter() - start, 1e-7)
        numbers.append(max(1, int(min_time / once)))
    samples = [[] for _ in fns]
    for _ in range(repeats):
        for i, fn in enumerate(fns):
            start = time.perf_counter_ns()
            for _ in range(numbers[i]):
                fn()
            samples[i].append((time.perf_counter_ns() - start) / numbers[i])
    return [sorted(s)[len(s) // 2] for s in samples]


def median(values):
    return sorted(values)[len(values) // 2]


def absolute(name, ours_ns, base_ns, limit_ns):
    """A row whose target is an absolute bound on ours."""
    ratio = ours_ns / base_ns if base_ns else float("inf")
    verdict = "  ok" if ours_ns <= limit_ns else f"  ABOVE TARGET {limit_ns / 1e6:g} ms"
    print(f"{name:<44} ours {ours_ns:>12.0f} ns  base {base_ns:>12.0f} ns  ratio {ratio:6.2f}x{verdict}")


def engine_of(node_type, doc_default=None):
    channels = {"count": {"default": 0}, "doc": {"default": doc_default}}
    return te.GraphEngine.compile(chain(node_type, NODES, channels), te.NodeContext())


def rewritten(label, docs, write_doc, write_count):
    doc_engine, count_engine = engine_of(write_doc), engine_of(write_count)
    config = te.RunConfig("scale", max_steps=NODES + 1)
    assert doc_engine.run(config).output["channels"]["doc"] in docs

    def run(engine, store):
        def go():
            # A fresh store per run, so memory stays flat; dropping it (and the
            # values it keeps) is part of the cost, paid here and not by the next call.
            engine.set_checkpoint_store(te.InMemoryCheckpointStore() if store else None)
            engine.run(config)
            engine.set_checkpoint_store(None)
        return go

    def boundary():
        te.ChannelWrite("doc", docs[0], te.ChannelWrite.OVERWRITE)

    state = {"count": 0, "doc": docs[0]}

    def pickle_and_copy():
        pickle.dumps(state)
        copy = dict(state)
        copy["count"] = 1

    unchanged_engine = engine_of(write_count, docs[0])
    def per_step(fn):  # one run's worth of a per-step floor
        def steps():
            for _ in range(NODES):
                fn()
        return steps

    doc_bare = timed([run(doc_engine, False)])[0]
    step_extra, floor, step_ratio = extra_against(run(count_engine, False), run(doc_engine, False), per_step(boundary))
    rewritten_extra, pickled, rewritten_ratio = extra_against(run(doc_engine, False), run(doc_engine, True),
                                                              per_step(pickle_and_copy))
    unchanged_extra, pickled_too, unchanged_ratio = extra_against(run(unchanged_engine, False),
                                                                  run(unchanged_engine, True), per_step(pickle_and_copy))
    row(f"{label} rewritten, step (abs {doc_bare / NODES / 1e3:.1f} us)", step_extra / NODES, floor / NODES, 1.2,
        step_ratio)
    row(f"{label} rewritten, checkpoint extra per step", rewritten_extra / NODES, pickled / NODES, 0.5,
        rewritten_ratio)
    row(f"{label} unchanged, checkpoint extra per step", unchanged_extra / NODES, pickled_too / NODES, 0.5,
        unchanged_ratio)
    floor /= NODES
    return doc_engine, unchanged_engine, count_engine, floor


def unchanged(label, doc, write_count):
    with_doc = {"doc": doc}
    for n in (1, NODES):
        engine = te.GraphEngine.compile(chain(write_count, n, {"count": {"default": 0}, "doc": {}}), te.NodeContext())
        assert engine.run(te.RunConfig("scale", with_doc)).output["channels"]["doc"] == doc
        converted = te.RunConfig("scale", with_doc)

        def ours():
            engine.run(te.RunConfig("scale", with_doc)).output

        def bare():
            engine.run(te.RunConfig("scale")).output

        def floor():
            te.RunConfig("scale", with_doc)
            converted.input

        extra, floor_ns, ratio = extra_against(bare, ours, floor)
        row(f"{label} unchanged, per run ({n} node{'s' if n > 1 else ''})", extra, floor_ns, 1.2, ratio)


def sqlite_store(directory, name):
    return te.SqliteCheckpointStore(f"file:{os.path.join(directory, name)}?synchronous=normal")


def sqlite_floor(directory, payload):
    """ns of one committed plain INSERT of payload, WAL and synchronous NORMAL."""
    db = sqlite3.connect(os.path.join(directory, "floor.db"), isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    db.execute("CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT)")

    def insert():
        db.execute("BEGIN")
        db.execute("INSERT INTO t (v) VALUES (?)", (payload,))
        db.execute("COMMIT")
    ns = timed([insert], repeats=9, min_time=0.02)[0]
    db.close()
    return ns


def postgres_uri():
    uri = os.environ.get("TARVELLO_TEST_PG_URI")
    if uri:
        return uri
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        return subprocess.run(["bash", os.path.join(root, "scripts", "start-postgres")], check=True,
                              capture_output=True, text=True).stdout.strip() or None
    except (OSError, subprocess.CalledProcessError):
        return None


def postgres_floor(uri, payload):
    import psycopg
    with psycopg.connect(uri, autocommit=True) as conn:
        conn.execute("CREATE TEMP TABLE state_scale_floor (k BIGSERIAL PRIMARY KEY, v TEXT)")

        def insert():
            conn.execute("INSERT INTO state_scale_floor (v) VALUES (%s)", (payload,))
        return timed([insert], repeats=9, min_time=0.02)[0]


def durable(label, kind, make_store, floor_of, docs, doc_engine, unchanged_engine, count_engine, conversion):
    """Checkpoint extras of a durable store: a thread that goes on (each run
    continues the one before), and a rewritten document."""
    tag = time.monotonic_ns()
    store = make_store()

    def continuing(engine, thread):
        config = te.RunConfig(thread, max_steps=NODES + 1)
        engine.set_checkpoint_store(store)

        def go():
            engine.run(config)
        return go

    def bare(engine):
        config = te.RunConfig("bare", max_steps=NODES + 1)

        def go():
            engine.set_checkpoint_store(None)
            engine.run(config)
        return go

    def with_store(engine, fn):
        def go():
            engine.set_checkpoint_store(store)
            fn()
        return go

    count_go = continuing(count_engine, f"count-{tag}")
    doc_go = continuing(unchanged_engine, f"doc-{tag}")
    count_go(), doc_go()
    before = len(store.list(f"doc-{tag}", 1000))
    doc_go()
    per_run = len(store.list(f"doc-{tag}", 1000)) - before
    # The same thread going on with the document unchanged, against one whose
    # state holds nothing large, timed in the same rounds: the document adds
    # nothing beyond noise.
    counted = with_store(count_engine, count_go)
    unchanged, count_run, share = extra_against(counted, with_store(unchanged_engine, doc_go), counted)
    unchanged /= per_run
    small = floor_of(json.dumps({"count": 1}))
    absolute(f"{label} unchanged, {kind} extra per checkpoint", unchanged, small, 200_000)
    row(f"{label} unchanged, {kind} continuing run", count_run + unchanged * per_run, count_run, 1.1, 1 + share)

    runs = [0]

    def rewritten_run():
        runs[0] += 1
        doc_engine.set_checkpoint_store(store)
        doc_engine.run(te.RunConfig(f"rw-{tag}-{runs[0]}", max_steps=NODES + 1))
    insert = floor_of(json.dumps(docs[0]))
    extra = paired_extra(bare(doc_engine), rewritten_run, pairs=5) / NODES
    row(f"{label} rewritten, {kind} extra per step", extra, insert)
    # The whole step with the store, over a step writing a small number with
    # none: at most its floor, one conversion of the value plus one raw INSERT
    # of its JSON text, and a fifth more.
    step = paired_extra(bare(count_engine), rewritten_run, pairs=5) / NODES
    row(f"{label} rewritten, {kind} step", step, conversion + insert, 1.2)
    doc_engine.set_checkpoint_store(None)
    unchanged_engine.set_checkpoint_store(None)
    count_engine.set_checkpoint_store(None)

    def clean_up():
        for i in range(1, runs[0] + 1):
            store.delete_thread(f"rw-{tag}-{i}")
        for thread in (f"count-{tag}", f"doc-{tag}"):
            store.delete_thread(thread)
    return rewritten_run, clean_up


def whole_runs(label, docs, doc_engine, floor, sqlite_run):
    def in_memory():
        doc_engine.set_checkpoint_store(te.InMemoryCheckpointStore())
        doc_engine.run(te.RunConfig("whole", max_steps=NODES + 1))
        doc_engine.set_checkpoint_store(None)

    memory_ns, sqlite_ns = timed([in_memory, sqlite_run], repeats=5)
    row(f"{label} rewritten x{NODES}, in memory, per run", memory_ns, floor * NODES)
    row(f"{label} rewritten x{NODES}, SQLite, per run", sqlite_ns, floor * NODES)
    doc_engine.set_checkpoint_store(None)


def release(label, docs, doc_engine):
    """Releasing an in-memory thread that keeps NODES + 1 documents."""
    def kept():
        store = te.InMemoryCheckpointStore()
        doc_engine.set_checkpoint_store(store)
        doc_engine.run(te.RunConfig("kept", max_steps=NODES + 1))
        doc_engine.set_checkpoint_store(None)
        return store

    deleted, dropped = [], []
    for _ in range(7):
        store = kept()
        start = time.perf_counter_ns()
        store.delete_thread("kept")
        deleted.append(time.perf_counter_ns() - start)
        del store
        store = kept()
        start = time.perf_counter_ns()
        del store
        dropped.append(time.perf_counter_ns() - start)
        time.sleep(0.2)  # what was handed over is freed before the next round
    doc = docs[0]
    floor = timed([lambda: pickle.loads(pickle.dumps(doc))])[0]
    absolute(f"{label} kept thread, delete_thread", median(deleted), floor, 5_000_000)
    absolute(f"{label} kept thread, store dropped", median(dropped), floor, 5_000_000)


def seal_share(label, doc):
    """The seal of a committed document against its conversion from Python."""
    convert_ns, seal_ns = tt.conversion_and_seal(doc, 21, False)
    row(f"{label} seal, share of its conversion", seal_ns, convert_ns, 0.01)


def collections(label, doc):
    """Collections started during output conversions of a run holding doc."""
    engine = te.GraphEngine.compile(chain(register(WriteCount), 1, {"count": {"default": 0}, "doc": {}}),
                                    te.NodeContext())
    results = [engine.run(te.RunConfig("gc", {"doc": doc})) for _ in range(5)]
    pickled = pickle.dumps(doc)
    kept = [{"i": i} for i in range(200_000)]  # what a process holds beside the run
    started = [0]

    def count(phase, info):
        if phase == "start":
            started[0] += 1

    def during(fn):
        total = 0
        gc.callbacks.append(count)
        try:
            for _ in range(len(results)):
                gc.collect()
                started[0] = 0
                fn()
                total += started[0]
        finally:
            gc.callbacks.remove(count)
        return total / len(results)

    outputs = iter(results)
    ours = during(lambda: next(outputs).output)
    base = during(lambda: pickle.loads(pickled))
    verdict = "  ok" if ours == 0 else "  ABOVE TARGET 0"
    print(f"{label + ' collections per output conversion':<44} ours {ours:>12.1f}     base {base:>12.1f}{verdict}")
    del kept


def main():
    print(f"state-scale: a {NODES}-node chain whose state holds a large document")
    only = sys.argv[1:]  # sizes to measure, e.g. "1 MB"; all when none is named
    for label, size in SIZES:
        if only and label not in only:
            continue
        docs = [document(size), document(size, salt=1)]
        write_count = register(WriteCount)
        doc_engine, unchanged_engine, count_engine, floor = rewritten(label, docs, register(WriteDoc, docs),
                                                                      write_count)
        unchanged(label, docs[0], write_count)
        if size < 1_000_000:
            continue
        with tempfile.TemporaryDirectory() as directory:
            sqlite_run, _ = durable(label, "SQLite", lambda: sqlite_store(directory, "scale.db"),
                                    lambda payload: sqlite_floor(directory, payload), docs, doc_engine,
                                    unchanged_engine, count_engine, floor)
            whole_runs(label, docs, doc_engine, floor, sqlite_run)
        uri = postgres_uri()
        if uri:
            _, clean_up = durable(label, "PostgreSQL", lambda: te.PostgresCheckpointStore(uri, 1),
                                  lambda payload: postgres_floor(uri, payload), docs, doc_engine,
                                  unchanged_engine, count_engine, floor)
            clean_up()
        else:
            print(f"{label} PostgreSQL rows skipped: no server")
        release(label, docs, doc_engine)
        seal_share(label, docs[0])
        collections(label, docs[0])


if __name__ == "__main__":
    main()
