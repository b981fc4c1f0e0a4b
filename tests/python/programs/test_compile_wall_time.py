"""A compile's wall-time limit holds for the whole compile: the hand-over of the script to its sandbox process
and the host's checks of the program it declared count against it as the script's run does."""
import hashlib
import json
import os
import time

import pytest

import tarvello_engine as te
from support import SANITIZED

BUDGET_S = 0.5
MOST_NODES = 400_000


def budget(seconds):
    b = te.ProgramRunBudget()
    b.wall_time_ms = int(seconds * 1000)
    return b


def busy_factor():
    """Sanitizers, and a machine busier than the cores this process may run on, stretch every step."""
    return 2 if SANITIZED or os.getloadavg()[0] > len(os.sched_getaffinity(0)) else 1


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def declared(echo_type, nodes):
    """A canonical-JSON source declaring one core of `nodes` nodes in a chain: all of its compile is the
    host's checks of the declared program (what a script's declaration also goes through)."""
    names = [f"n{i}" for i in range(nodes)]
    definition = {"name": "big", "channels": {"log": {"reducer": "append", "default": []}},
                  "nodes": {n: {"type": echo_type, "config": {}} for n in names},
                  "edges": [{"from": a, "to": b} for a, b in zip([te.START_NODE] + names, names + [te.END_NODE])],
                  "conditional_edges": []}
    document = {"program": {"cores": [{"name": "main", "definition": definition}], "plan": []}}
    digest = hashlib.sha256(canonical({"kind": "canonical_json", "document": document}).encode()).hexdigest()
    return te.ProgramSource.parse(canonical({"format": "tarvello.program_source/1", "kind": "canonical_json",
                                             "source_id": "big.json", "document": document,
                                             "source_hash": "sha256:" + digest}))


def timed_compile(compiler, source, seconds):
    started = time.monotonic()
    try:
        compiler.compile(source, budget(seconds))
        error = None
    except RuntimeError as e:
        error = str(e)
    return time.monotonic() - started, error


def test_the_checks_of_a_declared_program_end_at_the_wall_time_limit(snapshot, echo_type):
    compiler = te.ProgramCompiler(snapshot)
    # Sized so the checks take several times the limit unbounded (100,000 nodes took 1.1 s on a release build; a
    # sanitized debug build is many times slower, and would pass the compiler's own ceiling). A first sample can
    # land in a burst of load on a shared machine, so the size grows until the unbounded compile is long enough.
    nodes, unbounded = 20_000, 0.0
    while True:
        source = declared(echo_type, nodes)
        unbounded, error = timed_compile(compiler, source, 600)
        assert error is None, error
        if unbounded >= 4 * BUDGET_S or nodes >= MOST_NODES:
            break
        nodes = min(MOST_NODES, max(2 * nodes, int(nodes * 5 * BUDGET_S / unbounded)))
    assert unbounded > 2 * BUDGET_S, "the checks must take longer than the limit for this test"
    bounded, error = timed_compile(compiler, source, BUDGET_S)
    assert error.startswith("Program compilation failed\nwall_time_limit big.json: the compile ran past its "
                            "wall-time limit while checking the declared program")
    # Ended at a step of the checks soon after the limit (well under 0.1 s past it here), far before they would
    # have ended; the same machine's load stretches both.
    assert bounded < BUDGET_S + 0.5 * (unbounded - BUDGET_S), (bounded, unbounded)


def test_the_hand_over_of_a_large_script_counts_against_the_wall_time_limit(snapshot):
    compiler = te.ProgramCompiler(snapshot)
    # 256 MB of script (a comment): encoding it for the sandbox process and sending it took seconds before the
    # limit was enforced at all. The limit is well below what the hand-over takes (about 1.2 s on a busy machine).
    limit = 0.25
    source = te.ProgramSource.from_javascript("huge.js", "// " + "x" * (256 << 20) + "\nprogram.output(1);")
    bounded, error = timed_compile(compiler, source, limit)
    assert error is not None and error.startswith("Program compilation failed\nwall_time_limit huge.js: the script "
                                                  "ran past its wall-time limit"), error
    assert bounded < limit + 0.5 * busy_factor(), bounded
