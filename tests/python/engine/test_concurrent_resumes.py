"""Two answers to one pause at the same moment: exactly one goes on, the other
raises "no pending interrupt" having run nothing. Threads of one process share
an in-memory store; processes share an SQLite file or a PostgreSQL database."""
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import tarvello_engine as te
from support import child_env

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _checkpoint_db import fresh, pg_uri  # noqa: E402
from test_tool_gate import Model, Recorder, call  # noqa: E402

ROUNDS = 20

# The approved node finishes only once the other answer has returned (or after
# a bound), so that the two always overlap: a loser that came after the winner
# had completed would be a later answer (or a branch of the thread's history),
# not a second answer to the same pause.
APPROVE = """
import threading, time
import tarvello_engine as te

RAN = []
_lock = threading.Lock()
OTHER_RETURNED = lambda thread_id: False  # set by the test or the child process


def wait_for_the_other(thread_id):
    until = time.monotonic() + 2
    while not OTHER_RETURNED(thread_id) and time.monotonic() < until:
        time.sleep(0.005)


class Approve(te.GraphNode):
    def run(self, input):
        answer = input.ctx.resume_value
        if answer is None:
            answer = input.state.get("approved")
        if answer is None:
            raise te.NodeInterrupt("approve?", {"q": 1})
        with _lock:
            RAN.append(input.ctx.thread_id)
        wait_for_the_other(input.ctx.thread_id)
        return [te.ChannelWrite("approved", answer)]


te.NodeFactory.register_type("race_approve", lambda name, config, ctx: Approve(name))
DEFINITION = {"channels": {"approved": {}},
              "nodes": {"approve": {"type": "race_approve"}},
              "edges": [{"from": te.START_NODE, "to": "approve"}, {"from": "approve", "to": te.END_NODE}]}


def answer(engine, how, thread_id, pause_id):
    if how == "resume":
        return engine.resume(thread_id, "yes")
    if how == "resume_from":
        return engine.resume_from(te.RunConfig(thread_id), pause_id, "yes")
    return engine.run(te.RunConfig(thread_id, {"approved": "yes"}, resume_if_exists=True))
"""

namespace = {}
exec(compile(APPROVE, "<approve>", "exec"), namespace)

HOW = ["resume", "resume_from", "run"]


def lost_pattern(how, thread_id):
    return rf"^{how}: thread '{thread_id}' has no pending interrupt"


def settle_round(results, ran, how, thread_id, engine):
    """Exactly one answer completed and ran the node; the other lost with the documented error."""
    done = [r for r in results if isinstance(r, te.RunResult)]
    lost = [r for r in results if isinstance(r, BaseException)]
    assert len(done) == 1 and len(lost) == 1, results
    assert isinstance(lost[0], RuntimeError) and re.match(lost_pattern(how, thread_id), str(lost[0])), lost[0]
    assert ran == [thread_id]
    assert done[0].status == te.RunStatus.Completed
    # One line of history: the pause has a single answer, not two children.
    history = engine.get_state_history(thread_id)
    pause = next(c for c in history if c.interrupt_phase == te.CheckpointPhase.NodeInterrupt)
    assert len([c for c in history if c.parent_id == pause.id]) == 1


def answer_twice(answer, returned):
    """Two threads give the same answer at the same moment; each one's result,
    or its error (the loser's error is what the tests look at). `returned` is
    set as each answer returns."""
    barrier = threading.Barrier(2)
    results = [None, None]

    def one(i):
        barrier.wait()
        try:
            results[i] = answer()
        except Exception as error:  # noqa: BLE001
            results[i] = error
        returned.set()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    return results


@pytest.mark.parametrize("how", HOW)
def test_two_threads_answering_one_pause_in_memory(how):
    engine = te.GraphEngine.compile(namespace["DEFINITION"], te.NodeContext(), te.InMemoryCheckpointStore())
    for round_ in range(ROUNDS):
        thread_id = f"t{round_}"
        paused = engine.run(te.RunConfig(thread_id))
        assert paused.interrupted
        namespace["RAN"].clear()
        returned = threading.Event()
        namespace["OTHER_RETURNED"] = lambda _thread_id: returned.is_set()
        results = answer_twice(lambda: namespace["answer"](engine, how, thread_id, paused.checkpoint_id), returned)
        settle_round(results, list(namespace["RAN"]), how, thread_id, engine)


# A child process: reads a thread id and its pause's checkpoint id per line, answers it at once, and prints
# "ran=<n> ok" or "ran=<n> lost <message>".
CHILD = APPROVE + """
import os, sys
kind, where, how, flags, me = sys.argv[1:6]
# Each process marks its return with a file named after the thread and itself.
flag = lambda thread_id, who: os.path.join(flags, thread_id + "." + who)
asked = lambda thread_id, who: flag(thread_id, who) + ".asked"


def OTHER_RETURNED(thread_id):
    # The other answer, in a process of its own, waits for this one's hold on the thread: once it has asked,
    # a moment more makes the two overlap.
    other = "1" if me == "0" else "0"
    if os.path.exists(flag(thread_id, other)):
        return True
    try:
        return time.time() - os.path.getmtime(asked(thread_id, other)) > 0.2
    except FileNotFoundError:
        return False


store = te.SqliteCheckpointStore(where) if kind == "sqlite" else te.PostgresCheckpointStore(where, 1)
engine = te.GraphEngine.compile(DEFINITION, te.NodeContext(), store)
print("ready", flush=True)
for line in sys.stdin:
    thread_id, pause_id = line.split()
    RAN.clear()
    open(asked(thread_id, me), "w").close()
    try:
        answer(engine, how, thread_id, pause_id)
        outcome = "ok"
    except RuntimeError as error:
        outcome = "lost " + str(error)
    open(flag(thread_id, me), "w").close()
    print(f"ran={len(RAN)} {outcome}", flush=True)
"""


def _store(kind, tmp_path):
    return (str(tmp_path / "race.db"), te.SqliteCheckpointStore(str(tmp_path / "race.db"))) if kind == "sqlite" \
        else (pg_uri(), te.PostgresCheckpointStore(pg_uri(), 1))


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_two_processes_answering_one_pause(kind, how, tmp_path):
    where, store = _store(kind, tmp_path)
    engine = te.GraphEngine.compile(namespace["DEFINITION"], te.NodeContext(), store)
    flags = tmp_path / "returned"
    flags.mkdir()
    children = [subprocess.Popen([sys.executable, "-c", CHILD, kind, where, how, str(flags), str(i)], env=child_env(),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for i in range(2)]
    try:
        for child in children:
            assert child.stdout.readline().strip() == "ready"
        for round_ in range(ROUNDS):
            thread_id = fresh(f"race{round_}")
            paused = engine.run(te.RunConfig(thread_id))
            assert paused.interrupted
            for child in children:
                child.stdin.write(f"{thread_id} {paused.checkpoint_id}\n")
                child.stdin.flush()
            answers = sorted(child.stdout.readline().strip() for child in children)
            assert answers[0].startswith("ran=0 lost ") and answers[1] == "ran=1 ok", answers
            assert re.match(lost_pattern(how, thread_id), answers[0][len("ran=0 lost "):]), answers[0]
            assert engine.get_state(thread_id)["channels"]["approved"]["value"] == "yes"
    finally:
        for child in children:
            child.stdin.close()
            child.wait(timeout=60)
            child.stdout.close()


def test_two_threads_answering_one_tool_gate_pause():
    seen = []
    ctx = te.NodeContext()
    ctx._pytools = [Recorder("transfer", seen)]
    te.NodeFactory.register_type("race_model", lambda name, config, c: Model(name, [call("1", "transfer", amount=5)]))
    definition = {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"model": {"type": "race_model"}, "tools": {"type": "tool_dispatch"}},
        "edges": [{"from": te.START_NODE, "to": "model"}, {"from": "model", "to": "tools"},
                  {"from": "tools", "to": te.END_NODE}],
    }
    engine = te.GraphEngine.compile(definition, ctx, te.InMemoryCheckpointStore())

    returned = threading.Event()

    def gate(tool_call, gctx):
        if gctx.resume_value is None:
            return te.ToolDecision.interrupt("approve transfer?", {})
        returned.wait(2)  # as above: the two answers overlap
        return te.ToolDecision.allow()

    engine.set_tool_gate(gate)
    for round_ in range(ROUNDS):
        thread_id = f"gate{round_}"
        assert engine.run(te.RunConfig(thread_id)).interrupted
        seen.clear()
        returned.clear()
        results = answer_twice(lambda: engine.resume(thread_id, "approved"), returned)
        done = [r for r in results if isinstance(r, te.RunResult)]
        lost = [r for r in results if isinstance(r, RuntimeError)]
        assert len(done) == 1 and len(lost) == 1, results
        assert str(lost[0]).startswith(f"resume: thread '{thread_id}' has no pending interrupt")
        assert [name for name, _ in seen] == ["transfer"]


class FailOnce(te.GraphNode):
    failures = [1]

    def run(self, input):
        if input.ctx.resume_value is None:
            raise te.NodeInterrupt("go on?", {})
        if self.failures:
            self.failures.pop()
            raise ValueError("not now")
        return [te.ChannelWrite("answer", input.ctx.resume_value)]


def test_an_answer_that_fails_leaves_the_pause_to_answer_again(node_type, chain, channel):
    engine = te.GraphEngine.compile(chain(node_type(FailOnce)), te.NodeContext(), te.InMemoryCheckpointStore())
    assert engine.run(te.RunConfig("t")).interrupted
    with pytest.raises(ValueError, match="not now"):
        engine.resume("t", "yes")
    assert engine.get_state("t")["interrupted"]
    assert channel(engine.resume("t", "again").output, "answer") == "again"
