"""A call the dispatch journal holds is sent at most once: a refusal of the journal is final, whatever the retry
policy, at any depth; and no cached answer stands for a governed call in another run."""
import collections
import contextlib
import json
import os
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

import tarvello_engine as te
from tarvello_engine import _tarvello as t

import journal_scene as scene

HERE = Path(__file__).resolve().parent


def questions_sent(vendor):
    """How often each question reached the vendor: the latest user message of each request."""
    sent = collections.Counter()
    for request in vendor.requests():
        content = [m for m in json.loads(request["body"])["messages"] if m["role"] == "user"][-1]["content"]
        sent[content if isinstance(content, str) else "".join(p["text"] for p in content)] += 1
    return sent


def succeed_once(vendor, placement, retries, directory):
    engine, _ = scene.governed_engine(vendor.base_url, placement, retries, directory)
    scene.run(engine, placement)


def crash_mid_call(vendor, placement, retries, directory, in_flight=1, **scene_args):
    """The run in a child process, killed (SIGKILL) while its first in_flight requests are at the vendor (which
    holds them); scene_args: the scene's order and workers."""
    vendor.script(*[{"stall_ms": 30000}] * in_flight)
    path = os.pathsep.join([str(Path(te.__file__).resolve().parents[1]), str(HERE), os.environ.get("PYTHONPATH", "")])
    args = {"base_url": vendor.base_url, "placement": placement, "retries": retries, "directory": str(directory),
            **scene_args}
    child = subprocess.Popen([sys.executable, str(HERE / "journal_scene.py"), json.dumps(args)],
                             env=dict(os.environ, PYTHONPATH=path), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while len(vendor.requests()) < in_flight:
            assert child.poll() is None, child.stderr.read().decode()
            assert time.monotonic() < deadline, "the child's request never reached the vendor"
            time.sleep(0.02)
    finally:
        child.kill()
        child.wait(timeout=30)
        child.stderr.close()


REPLAYS = {"after_success": (succeed_once, r"already has an outcome \(Succeeded\); it is not sent again"),
           "after_a_crash_mid_call": (crash_mid_call, "is journaled without an outcome and needs reconciliation; "
                                                      "it is not sent again")}


@pytest.mark.parametrize("replay", list(REPLAYS))
@pytest.mark.parametrize("retries", [False, True], ids=["no_retries", "max_retries_2"])
@pytest.mark.parametrize("placement", list(scene.QUESTIONS))
def test_a_journaled_call_is_sent_at_most_once(vendor, tmp_path, placement, retries, replay):
    first, refusal = REPLAYS[replay]
    first(vendor, placement, retries, tmp_path)
    # The same run again, on the same durable stores, as a new process makes it.
    engine, _ = scene.governed_engine(vendor.base_url, placement, retries, tmp_path)
    with pytest.raises(RuntimeError, match=refusal) as refused:
        scene.run(engine, placement)
    # Refused at its first attempt, at every depth: never retried, never re-made under a new dispatch id.
    error = refused.value
    while error is not None:
        assert error.attempts == 1
        error = error.__cause__
    # Each call went out once: the one the first run made, and (Send) the one the crash kept from going out.
    assert questions_sent(vendor) == {q: 1 for q in scene.QUESTIONS[placement]}


@pytest.mark.parametrize("in_flight", [1, 2])
@pytest.mark.parametrize("placement", ["send_to_model", "send_to_subgraph"])
def test_a_replay_whose_sends_come_in_another_order_sends_each_call_once(vendor, tmp_path, placement, in_flight):
    # Killed with in_flight of its three Sends' calls at the vendor, the others not yet journaled; made again with
    # the Sends in the reverse order (as a fan over a set does under another hash seed). A call is named by what
    # it is, not by its place in the step: the journaled ones are refused, the others go out, each once.
    crash_mid_call(vendor, placement, False, tmp_path, in_flight, order="forward", workers=in_flight)
    engine, calls = scene.governed_engine(vendor.base_url, placement, False, tmp_path, order="reversed", workers=2)
    with pytest.raises(RuntimeError, match="is journaled without an outcome and needs reconciliation"):
        scene.run(engine, placement)
    assert questions_sent(vendor) == {q: 1 for q in scene.SENT}
    # Each call met its hook, and no two calls of the step share a dispatch id.
    assert len({c[2]["dispatch_id"] for c in calls}) == len(calls) == len(scene.SENT)


def test_a_journal_of_calls_named_by_their_place_in_the_step_still_refuses_them(vendor, tmp_path, build):
    # The ids an earlier release gave a Send's calls named the task by its place among the step's tasks; a
    # journal holding them refuses those calls on a replay as before.
    (tmp_path / "first").mkdir()
    engine, calls = scene.governed_engine(vendor.base_url, "send_to_model", False, tmp_path / "first", workers=2)
    scene.run(engine, "send_to_model")
    earlier = {}
    for _, _, data in calls:
        identity = {k: data[k] for k in ("run_id", "thread_id", "node", "step", "attempt", "send_position")}
        text = build.canonical(["provider_dispatch", scene.OWNER, data["context_epoch_id"], identity])
        earlier[data["send_position"]] = build.digest(text)
    assert all(d["dispatch_id"] not in earlier.values() for _, _, d in calls)
    vendor.reset()
    # The same run on stores where an earlier release journaled the first two Sends' calls (by position).
    journal = tmp_path / "again"
    journal.mkdir()
    t.SQLiteProviderDispatchReceiptStore(str(journal / "dispatch.db"))  # makes the tables
    with contextlib.closing(sqlite3.connect(journal / "dispatch.db")) as db, db:
        for position in (0, 1):
            d = t.ProviderDispatchReceiptData()
            d.dispatch_id, d.provider_binding_identity = earlier[position], "fake-chat@1"
            d.assembly_receipt_id, d.normalized_request_digest, d.model = "sha256:a", "sha256:r", "fake-model"
            receipt = t.ProviderDispatchReceipt.create(d)
            db.execute("INSERT INTO tarvello_dispatch_receipts VALUES (?, ?, ?, ?)",
                       (scene.OWNER, receipt.dispatch_id, receipt.id, receipt.serialize_canonical()))
    engine, _ = scene.governed_engine(vendor.base_url, "send_to_model", False, journal, workers=2)
    with pytest.raises(RuntimeError, match=f"dispatch ({earlier[0]}|{earlier[1]}) is journaled without an outcome"):
        scene.run(engine, "send_to_model")
    assert questions_sent(vendor) == {"q3": 1}


@pytest.mark.parametrize("placement", ["direct", "subgraph"])
def test_no_retry_after_the_deadline_is_journaled_or_announced(vendor, tmp_path, placement):
    # The call outlives the run's deadline at the vendor and fails; the retries its policy allows would come
    # after the deadline, when a call is only refused unsent: none fires BeforeProviderRequest or journals a
    # receipt for a call that never went out.
    vendor.script({"stall_ms": 1500})
    engine, calls = scene.governed_engine(vendor.base_url, placement, True, tmp_path)
    ask = {"messages": [{"role": "user", "content": "q1"}]}
    with pytest.raises(RuntimeError, match="deadline exceeded|timed out|deadline"):
        engine.run(te.RunConfig(scene.THREAD, input=ask), te.RunMetadata(run_id=scene.RUN_ID, timeout_ms=500))
    with contextlib.closing(sqlite3.connect(tmp_path / "dispatch.db")) as db:
        receipts = db.execute("SELECT COUNT(*) FROM tarvello_dispatch_receipts").fetchone()[0]
    assert len(vendor.requests()) == 1 and len(calls) == 1 and receipts == 1


def tool_loop(vendor, tmp_path):
    graph = {"channels": scene.MESSAGES, "nodes": {"tools": {"type": "tool_dispatch"}},
             "edges": [{"from": te.START_NODE, "to": "tools"}, {"from": "tools", "to": te.END_NODE}]}
    return te.GraphEngine.compile(graph, te.NodeContext()), None


@pytest.mark.parametrize("build, node", [
    (lambda vendor, tmp_path: scene.governed_engine(vendor.base_url, "direct", False, tmp_path), "model"),
    (lambda vendor, tmp_path: scene.governed_engine(vendor.base_url, "subgraph", False, tmp_path), "inner"),
    (tool_loop, "tools"),
], ids=["llm_call", "subgraph_holding_one", "tool_dispatch"])
def test_a_governed_call_is_never_served_from_another_run(vendor, tmp_path, build, node):
    engine, calls = build(vendor, tmp_path)
    with pytest.raises(ValueError, match=f"node '{node}' makes provider or tool calls .* cannot be reused across "
                                         r"runs \(CacheScope.Reusable\)"):
        engine.set_node_cache_enabled(node, True, te.CacheScope.Reusable)
    engine.set_node_cache_enabled(node, True)  # the run's own entries stay allowed
    if calls is None:
        return
    for thread in ("alice", "bob"):
        engine.run(te.RunConfig(thread, input={"messages": [{"role": "user", "content": "q1"}]}))
    # Each thread's call met its own hook and went out: bob was not handed alice's answer.
    assert [c[2]["thread_id"] for c in calls] == ["alice", "bob"] and len(vendor.requests()) == 2
    assert engine.node_cache_stats()["hits"] == 0
