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
"""
import json
import os
import pickle
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from _graphs import chain, register  # noqa: E402
from _harness import row  # noqa: E402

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

    doc_bare, doc_kept, count_bare, count_kept, unchanged_kept, floor, pickled = timed(
        [run(doc_engine, False), run(doc_engine, True), run(count_engine, False), run(count_engine, True),
         run(engine_of(write_count, docs[0]), True), boundary, pickle_and_copy])
    row(f"{label} rewritten, step (abs {doc_bare / NODES / 1e3:.1f} us)", (doc_bare - count_bare) / NODES, floor, 1.2)
    row(f"{label} rewritten, checkpoint extra per step", (doc_kept - doc_bare) / NODES, pickled, 0.5)
    row(f"{label} unchanged, checkpoint extra per step", (unchanged_kept - count_bare) / NODES, pickled, 0.5)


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

        ours_ns, bare_ns, floor_ns = timed([ours, bare, floor])
        row(f"{label} unchanged, per run ({n} node{'s' if n > 1 else ''})", ours_ns - bare_ns, floor_ns, 1.2)


def main():
    print(f"state-scale: a {NODES}-node chain whose state holds a large document")
    only = sys.argv[1:]  # sizes to measure, e.g. "1 MB"; all when none is named
    for label, size in SIZES:
        if only and label not in only:
            continue
        docs = [document(size), document(size, salt=1)]
        rewritten(label, docs, register(WriteDoc, docs), register(WriteCount))
        unchanged(label, docs[0], register(WriteCount))


if __name__ == "__main__":
    main()
