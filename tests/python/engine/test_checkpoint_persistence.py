"""Durable checkpoints under stress: a run interrupted in one process and
resumed in another, SIGKILL at random points, backends terminated mid-run,
cancelled runs, and failing statements that must reach the caller."""
import os
import random
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
import uuid
from pathlib import Path

import pytest

import tarvello_engine as te

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _checkpoint_db import count_of, counting_chain, fresh, pg_connect, pg_uri  # noqa: E402
from support import child_env  # noqa: E402

CHILD_ENV = child_env()


def open_store(kind, tmp_path):
    if kind == "sqlite":
        return te.SqliteCheckpointStore(str(tmp_path / "runs.db"))
    return te.PostgresCheckpointStore(pg_uri(), 2)


# The same graph in the child and in the test: n0 adds one, ask waits for an
# answer, n1 adds one.
GRAPH = """
import tarvello_engine as te

class Inc(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("count", input.state.get("count") + 1)]

class Ask(te.GraphNode):
    def run(self, input):
        if input.ctx.resume_value is None:
            raise te.NodeInterrupt("approve?", {"count": input.state.get("count")})
        return [te.ChannelWrite("answer", input.ctx.resume_value)]

te.NodeFactory.register_type("xp_inc", lambda name, config, ctx: Inc(name))
te.NodeFactory.register_type("xp_ask", lambda name, config, ctx: Ask(name))
DEFINITION = {
    "channels": {"count": {"default": 0}, "answer": {"default": ""}},
    "nodes": {"n0": {"type": "xp_inc"}, "ask": {"type": "xp_ask"}, "n1": {"type": "xp_inc"}},
    "edges": [{"from": te.START_NODE, "to": "n0"}, {"from": "n0", "to": "ask"}, {"from": "ask", "to": "n1"},
              {"from": "n1", "to": te.END_NODE}],
}
"""


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_interrupted_in_one_process_resumed_in_another(kind, tmp_path):
    target = str(tmp_path / "runs.db") if kind == "sqlite" else pg_uri()
    thread = fresh("xp")
    child = GRAPH + textwrap.dedent(f"""
        import sys
        store = (te.SqliteCheckpointStore(sys.argv[1]) if {kind!r} == "sqlite"
                 else te.PostgresCheckpointStore(sys.argv[1], 1))
        result = te.GraphEngine.compile(DEFINITION, te.NodeContext(), store).run(te.RunConfig({thread!r}))
        print("interrupted" if result.interrupted else "finished", result.interrupt_value["count"])
        """)
    out = subprocess.run([sys.executable, "-c", child, target], env=CHILD_ENV, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["interrupted", "1"]

    namespace = {}
    exec(GRAPH, namespace)
    store = open_store(kind, tmp_path)
    engine = te.GraphEngine.compile(namespace["DEFINITION"], te.NodeContext(), store)
    assert store.load_latest(thread).interrupt_phase == te.CheckpointPhase.NodeInterrupt
    done = engine.resume(thread, "yes")
    assert not done.interrupted
    state = engine.get_state(thread)
    assert count_of(state) == 2
    answer = state["channels"]["answer"]
    assert (answer["value"] if isinstance(answer, dict) else answer) == "yes"


CRASH_CHILD = """
import sys
import tarvello_engine as te

path, thread, log_path, length = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
log = open(log_path, "a", buffering=1)

class Inc(te.GraphNode):
    def run(self, input):
        seen = input.state.get("count")
        # The checkpoint holding `seen` was saved, and its save returned,
        # before this node ran.
        log.write(f"{seen}\\n")
        return [te.ChannelWrite("count", seen + 1)]

te.NodeFactory.register_type("crash_inc", lambda name, config, ctx: Inc(name))
names = [f"n{i}" for i in range(length)]
path_nodes = [te.START_NODE, *names, te.END_NODE]
definition = {"channels": {"count": {"default": 0}},
              "nodes": {n: {"type": "crash_inc"} for n in names},
              "edges": [{"from": a, "to": b} for a, b in zip(path_nodes, path_nodes[1:])]}
engine = te.GraphEngine.compile(definition, te.NodeContext(), te.SqliteCheckpointStore(path))
engine.run(te.RunConfig(thread, max_steps=length + 10))
log.write("done\\n")
"""


def test_sigkill_at_random_points_loses_no_returned_save(tmp_path, node_type):
    length, kills = 120, 20
    db = tmp_path / "crash.db"
    rng = random.Random(os.getpid())

    class Inc(te.GraphNode):
        def run(self, input):
            return [te.ChannelWrite("count", input.state.get("count") + 1)]

    engine = te.GraphEngine.compile(counting_chain(node_type(Inc), length), te.NodeContext(),
                                    te.SqliteCheckpointStore(str(db)))
    for round_ in range(kills):
        thread, log_path = f"crash-{round_}", tmp_path / f"log-{round_}.txt"
        log_path.touch()
        kill_after = rng.randint(1, length - 10)  # node steps seen before the kill
        child = subprocess.Popen([sys.executable, "-c", CRASH_CHILD, str(db), thread, str(log_path), str(length)],
                                 env=CHILD_ENV, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while len(log_path.read_text().split()) < kill_after and child.poll() is None:
            assert time.monotonic() < deadline, "the child never reached its kill point"
            time.sleep(0.002)
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
        assert child.returncode in (-signal.SIGKILL, 0), child.stderr.read()
        child.stderr.close()

        seen = [int(line) for line in log_path.read_text().split() if line.isdigit()]
        with sqlite3.connect(str(db)) as check:
            assert check.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        latest = te.SqliteCheckpointStore(str(db)).load_latest(thread)
        assert latest is not None
        assert latest.channel_values["count"] >= max(seen)  # no returned save was lost
        if latest.interrupt_phase != te.CheckpointPhase.Completed:
            engine.resume_from(te.RunConfig(thread, max_steps=length + 10), latest.id)
        assert count_of(engine.get_state(thread)) == length


def named_uri(name):
    """The test server's URI with an application name: the test's own store's
    connections are then the only ones its terminations end (other tests,
    and other runs on a shared server, keep theirs)."""
    uri = pg_uri()
    return uri + ("&" if "?" in uri else "?") + "application_name=" + name


def terminate_backends(name, holds=None):
    """Ends the backends of the connections named `name` (those that hold a
    thread, or those that do not, when `holds` says which); waits until they
    are gone, and says how many there were."""
    holding = "EXISTS (SELECT 1 FROM pg_locks l WHERE l.pid = a.pid AND l.locktype = 'advisory')"
    which = "" if holds is None else (" AND " if holds else " AND NOT ") + holding
    with pg_connect() as conn:
        pids = [r[0] for r in conn.execute(
            "SELECT pid FROM pg_stat_activity a WHERE application_name = %s AND pid <> pg_backend_pid()" + which,
            (name,))]
        for pid in pids:
            conn.execute("SELECT pg_terminate_backend(%s)", (pid,))
        deadline = time.monotonic() + 10
        while conn.execute("SELECT count(*) FROM pg_stat_activity WHERE pid = ANY(%s)", (pids,)).fetchone()[0]:
            assert time.monotonic() < deadline
            time.sleep(0.01)
    # A backend leaves the activity view a moment before its socket closes.
    time.sleep(0.1)
    return len(pids)


@pytest.mark.parametrize("ended", ["pool", "hold"])
def test_terminated_backends_mid_run(ended, node_type):
    # The pool's sessions ended mid-run are replaced at their next use; the
    # run's own session, which holds its thread and makes its saves, ended
    # mid-run ends the run: nothing more of it is saved, and it says why.
    name = fresh("terminated")
    store = te.PostgresCheckpointStore(named_uri(name), 4)
    store.load_latest("warm-up")

    killed = []

    class Killer(te.GraphNode):
        def run(self, input):
            if input.state.get("count") == 2 and not killed:
                killed.append(True)
                ended_now = terminate_backends(name, holds=ended == "hold")
                assert ended_now == (1 if ended == "hold" else store.pool_size)
            return [te.ChannelWrite("count", input.state.get("count") + 1)]

    engine = te.GraphEngine.compile(counting_chain(node_type(Killer), 5), te.NodeContext(), store)
    thread = fresh("terminated")
    if ended == "hold":
        with pytest.raises(RuntimeError, match=f"the hold of thread '{thread}' ended with its database session"):
            engine.run(te.RunConfig(thread))
        assert count_of(engine.get_state(thread)) == 2
        # The thread is free again: going on from where it stopped completes it.
        engine.resume_from(te.RunConfig(thread), engine.get_state(thread)["checkpoint_id"])
    else:
        engine.run(te.RunConfig(thread))
    assert count_of(engine.get_state(thread)) == 5
    assert len(store.list(thread)) >= 6
    assert store.reconnect_count >= (1 if ended == "pool" else 0)


def test_terminated_backends_right_before_each_kind_of_operation():
    name = fresh("ops")
    store = te.PostgresCheckpointStore(named_uri(name), 2)
    thread = fresh("ops")
    c = te.Checkpoint()
    c.id, c.thread_id, c.channel_values = fresh("c"), thread, {"n": 1}
    # delete_thread holds the thread first, through a session of its own
    # outside the pool (an idle one the termination ended is replaced).
    operations = [(lambda: store.save(c), True), (lambda: store.load_latest(thread), True),
                  (lambda: store.list(thread), True), (lambda: store.get_writes(thread, c.id), True),
                  (lambda: store.delete_thread(fresh("x")), False)]
    for operation, through_pool in operations:
        before = store.reconnect_count
        terminate_backends(name)
        started = time.monotonic()
        try:
            operation()  # a reconnect first, or a clear error; never a hang
        except RuntimeError as error:
            # The server's farewell can still be on its way when the operation
            # starts: then the write fails, and is not silently repeated.
            assert "PostgreSQL" in str(error) and "connection" in str(error)
        else:
            assert store.reconnect_count > before or not through_pool
        assert time.monotonic() - started < 60
        store.load_latest(thread)  # and the pool works again, on a replaced connection
        assert store.reconnect_count > before
    store.save(c)
    assert store.load_latest(thread).id == c.id


def test_cancelled_runs_leave_the_pool_whole_and_no_open_transaction(node_type):
    # Its own connections are the ones judged: other tests on the shared
    # server (some stop backends mid-transaction on purpose) keep theirs.
    name = "cancel_" + uuid.uuid4().hex
    store = te.PostgresCheckpointStore(named_uri(name), 4)

    class Step(te.GraphNode):
        def run(self, input):
            time.sleep(0.0005)
            return [te.ChannelWrite("count", input.state.get("count") + 1)]

    engine = te.GraphEngine.compile(counting_chain(node_type(Step), 12), te.NodeContext(), store)
    outcomes = {"cancelled": 0, "finished": 0}
    lock = threading.Lock()
    rng = random.Random(7)
    delays = [rng.uniform(0, 0.012) for _ in range(200)]

    def worker(first):
        for i in range(first, 200, 4):
            token = te.CancelToken()
            config = te.RunConfig(fresh(f"cancel{i}"))
            config.cancel_token = token
            timer = threading.Timer(delays[i], token.cancel)
            timer.start()
            try:
                result = engine.run(config)
                cancelled = getattr(te.RunStatus, "Cancelled", None)
                kind = "cancelled" if cancelled is not None and result.status == cancelled else "finished"
            except RuntimeError as error:
                assert "cancelled" in str(error)
                kind = "cancelled"
            timer.join()
            with lock:
                outcomes[kind] += 1

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=240)
    assert sum(outcomes.values()) == 200 and outcomes["cancelled"] > 0
    assert (store.pool_size, store.reconnect_count) == (4, 0)
    with pg_connect() as conn:
        states = [r[0] for r in conn.execute(
            "SELECT state FROM pg_stat_activity WHERE application_name = %s", (name,))]
    assert "idle in transaction" not in states and "idle in transaction (aborted)" not in states
    # Every pooled connection still answers, four at once.
    results = []
    readers = [threading.Thread(target=lambda: results.append(store.list(fresh("after")))) for _ in range(8)]
    for t in readers:
        t.start()
    for t in readers:
        t.join(timeout=60)
    assert results == [[]] * 8 and store.reconnect_count == 0


FAIL_TRIGGERS = {
    "sqlite": ["CREATE TRIGGER refuse BEFORE INSERT ON tarvello_checkpoints WHEN NEW.step >= 2 "
               "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"],
    "postgres": ["CREATE OR REPLACE FUNCTION tarvello_test_refuse() RETURNS trigger AS $$ BEGIN "
                 "IF NEW.thread_id LIKE 'refused-%' AND NEW.step >= 2 THEN RAISE EXCEPTION 'disk says no'; END IF; "
                 "RETURN NEW; END $$ LANGUAGE plpgsql",
                 "DROP TRIGGER IF EXISTS refuse ON tarvello_checkpoints",
                 "CREATE TRIGGER refuse BEFORE INSERT ON tarvello_checkpoints FOR EACH ROW "
                 "EXECUTE FUNCTION tarvello_test_refuse()"],
}


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_failed_save_fails_the_run(kind, tmp_path, node_type):
    store = open_store(kind, tmp_path)
    if kind == "sqlite":
        with sqlite3.connect(str(tmp_path / "runs.db")) as db:
            for statement in FAIL_TRIGGERS[kind]:
                db.execute(statement)
    else:
        with pg_connect() as conn:
            for statement in FAIL_TRIGGERS[kind]:
                conn.execute(statement)

    class Inc(te.GraphNode):
        def run(self, input):
            count = input.state.get("count") + 1
            # The note is long enough to be kept apart from the checkpoint's row.
            return [te.ChannelWrite("count", count), te.ChannelWrite("note", "n" * 80 + str(count))]

    definition = counting_chain(node_type(Inc), 4)
    definition["channels"]["note"] = {"default": ""}
    engine = te.GraphEngine.compile(definition, te.NodeContext(), store)
    thread = fresh("refused")
    try:
        with pytest.raises(RuntimeError, match="disk says no"):
            engine.run(te.RunConfig(thread))
        # Nothing of the refused save is left, and the store still works.
        assert [c.step for c in store.list(thread)] == [1, 0]
        if kind == "sqlite":
            assert store.blob_count == 1  # the note of step 1; the refused note of step 2 rolled back
    finally:
        if kind == "postgres":
            with pg_connect() as conn:
                conn.execute("DROP TRIGGER IF EXISTS refuse ON tarvello_checkpoints")
