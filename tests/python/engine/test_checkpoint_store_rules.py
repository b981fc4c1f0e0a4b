"""What every checkpoint store keeps whole: one table of cases (keys with a NUL,
non-ASCII and very long keys, an id saved again under another thread, NaN and
infinities) run against the in-memory, SQLite and PostgreSQL stores, whose
outcomes must be the same; the engine applies the same rules to a Python store
it feeds and gets non-finite numbers back from every store, and never lets
update_state or fork mix two threads' histories; a corrupt phase column is
refused on loading."""
import math
import sqlite3
import sys
import threading
import uuid
from pathlib import Path

import pytest

import tarvello_engine as te

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _checkpoint_db import DictStore, pg_connect, pg_uri  # noqa: E402

KINDS = ["memory", "sqlite", "postgres"]


def make_store(kind, tmp_path):
    if kind == "memory":
        return te.InMemoryCheckpointStore()
    if kind == "sqlite":
        return te.SqliteCheckpointStore(str(tmp_path / "rules.db"))
    return te.PostgresCheckpointStore(pg_uri(), 1)


def checkpoint(thread_id, cid, values=None, **fields):
    c = te.Checkpoint()
    c.id, c.thread_id = cid, thread_id
    c.channel_values = {"n": 0} if values is None else values
    for name, value in fields.items():
        setattr(c, name, value)
    return c


class Probe:
    """Runs store operations and records what each gave, with the run's unique
    tag taken out, so that outcomes of different stores compare equal."""

    def __init__(self, store, tag):
        self.store, self.tag, self.seen = store, tag, []

    def _plain(self, value):
        if isinstance(value, float) and not math.isfinite(value):
            return repr(value)  # nan != nan: compare what it is
        if isinstance(value, str):
            return value.replace(self.tag, "<tag>")
        if isinstance(value, te.Checkpoint):
            return (self._plain(value.id), self._plain(value.thread_id), self._plain(value.channel_values),
                    self._plain(value.metadata))
        if isinstance(value, te.PendingWrite):
            return (value.task_id, self._plain(value.writes))
        if isinstance(value, dict):
            return {k: self._plain(v) for k, v in value.items()}
        if isinstance(value, list):
            return [self._plain(v) for v in value]
        return value

    def __call__(self, what, *args):
        try:
            result = getattr(self.store, what)(*args)
        except Exception as e:  # the outcome is the error: its type and message
            result = (type(e).__name__, self._plain(str(e)))
        self.seen.append((what, self._plain(result)))
        return result


def key(tag, text):
    return f"{text}-{tag}"


def nul_thread_ids(p, tag):
    alice, bob = key(tag, "tenant\0alice"), key(tag, "tenant\0bob")
    p("save", checkpoint(alice, key(tag, "a1"), {"who": "alice"}))
    p("save", checkpoint(bob, key(tag, "b1"), {"who": "bob"}))
    # The plain prefix is a thread of its own; a NUL key must never read it.
    p("save", checkpoint(key(tag, "tenant"), key(tag, "t1"), {"who": "tenant"}))
    p("load_latest", alice)
    p("list", bob)
    p("load_by_id", key(tag, "a1"))
    p("delete_thread", alice)
    p("load_latest", key(tag, "tenant"))


def nul_ids(p, tag):
    thread = key(tag, "ids")
    p("save", checkpoint(thread, key(tag, "x\0A"), {"n": 1}))
    p("save", checkpoint(thread, key(tag, "x"), {"n": 2}))
    p("load_by_id", key(tag, "x\0B"))
    p("list", thread)


def nul_texts(p, tag):
    thread = key(tag, "texts")
    p("save", checkpoint(thread, key(tag, "c1"), parent_id="p\0q"))
    p("save", checkpoint(thread, key(tag, "c2"), current_node="a\0b"))
    p("save", checkpoint(thread, key(tag, "c3"), {"ch\0an": 1}))
    w = te.PendingWrite()
    w.task_id = "t\0u"
    p("put_writes", thread, key(tag, "c1"), w)
    p("put_writes", thread, key(tag, "c\0d"), te.PendingWrite())
    p("get_writes", thread, key(tag, "c1"))
    p("list", thread)


def other_keys(p, tag):
    for thread in (key(tag, "ünïcødé ✓ 线程"), key(tag, "'; DROP TABLE x; --"), key(tag, "t" * 900)):
        p("save", checkpoint(thread, key(tag, thread[:40] + "-id"), {"k": thread}))
        p("load_latest", thread)
    long_key = key(tag, "z" * 2000)
    p("save", checkpoint(long_key, key(tag, "long")))
    p("save", checkpoint(key(tag, "short"), long_key))
    p("list", long_key)
    p("load_by_id", long_key)


def resave_other_thread(p, tag):
    a, b, cid = key(tag, "A"), key(tag, "B"), key(tag, "shared-id")
    p("save", checkpoint(a, key(tag, "a0"), {"n": 0}))
    p("save", checkpoint(a, cid, {"n": 1}))
    p("save", checkpoint(b, cid, {"n": 2}))
    p("load_latest", a)
    p("list", b)
    p("load_by_id", cid)
    p("delete_thread", b)
    p("list", a)
    # On its own thread an id is replaced in place.
    p("save", checkpoint(a, cid, {"n": 3}))
    p("list", a)
    p("delete_thread", a)
    p("load_by_id", cid)
    p("save", checkpoint(b, cid, {"n": 4}))
    p("load_latest", b)


def non_finite(p, tag):
    thread = key(tag, "nan")
    for i, bad in enumerate([math.nan, math.inf, -math.inf]):
        p("save", checkpoint(thread, key(tag, f"v{i}"), {"ok": 1, "x": bad, "none": None}))
        p("save", checkpoint(thread, key(tag, f"n{i}"), {"deep": {"list": [1.5, [bad]], "n": None}}))
        p("save", checkpoint(thread, key(tag, f"m{i}"), metadata={"score": bad}, channel_versions={"x": bad}))
        w = te.PendingWrite()
        w.task_id, w.writes, w.command = f"w{i}", [{"channel": "x", "value": bad}], {"goto": bad}
        p("put_writes", thread, key(tag, "m0"), w)
    # Finite extremes, and a null or the text "null" beside nothing non-finite, are kept as they were.
    p("save", checkpoint(thread, key(tag, "fine"), {"x": 1e308, "y": -0.0, "z": 5e-324, "t": "null", "u": None}))
    p("list", thread)
    p("load_by_id", key(tag, "m1"))
    p("get_writes", thread, key(tag, "m0"))
    # An id on another thread is still refused, with non-finite values or not.
    p("save", checkpoint(key(tag, "other"), key(tag, "v0"), {"x": math.nan}))


CASES = [nul_thread_ids, nul_ids, nul_texts, other_keys, resave_other_thread, non_finite]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.__name__)
def test_every_store_gives_the_same_outcome(case, tmp_path):
    outcomes = {}
    for kind in KINDS:
        tag = uuid.uuid4().hex[:12]
        (tmp_path / kind).mkdir()
        probe = Probe(make_store(kind, tmp_path / kind), tag)
        case(probe, tag)
        outcomes[kind] = probe.seen
    assert outcomes["sqlite"] == outcomes["memory"]
    assert outcomes["postgres"] == outcomes["memory"]
    # Every case meets a refusal: the outcome is the rule, not a shared accident.
    assert any(isinstance(r, tuple) and r[0] == "ValueError" for _, r in outcomes["memory"])
    if case is non_finite:  # ... and NaN and infinities come back from every store
        assert ("load_by_id", ("m1-<tag>", "nan-<tag>", {"n": 0}, {"score": "inf"})) in outcomes["memory"]


@pytest.fixture(params=KINDS)
def store(request, tmp_path):
    return make_store(request.param, tmp_path)


@pytest.fixture
def tag():
    return uuid.uuid4().hex[:12]


def test_nul_thread_ids_are_refused_not_merged(store, tag):
    alice, bob = key(tag, "tenant\0alice"), key(tag, "tenant\0bob")
    with pytest.raises(ValueError, match="Checkpoint.thread_id holds a NUL"):
        store.save(checkpoint(alice, key(tag, "a1"), {"who": "alice"}))
    with pytest.raises(ValueError, match="Checkpoint.id holds a NUL"):
        store.save(checkpoint(key(tag, "t"), key(tag, "x\0A")))
    store.save(checkpoint(key(tag, "tenant"), key(tag, "t1"), {"who": "tenant"}))
    assert store.load_latest(alice) is None and store.list(bob) == []
    store.delete_thread(alice)  # never reaches the plain prefix
    assert store.load_latest(key(tag, "tenant")).channel_values == {"who": "tenant"}


def test_resaving_an_id_under_another_thread_is_refused(store, tag):
    a, b, cid = key(tag, "A"), key(tag, "B"), key(tag, "id")
    store.save(checkpoint(a, cid, {"n": 1}))
    with pytest.raises(ValueError, match="already names a checkpoint of thread"):
        store.save(checkpoint(b, cid, {"n": 2}))
    assert store.load_latest(a).channel_values == {"n": 1}
    assert store.load_by_id(cid).thread_id == a and store.list(b) == []


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_non_finite_numbers_come_back_unchanged(store, tag, bad):
    values = {"ok": [1, None], "score": bad, "nested": {"xs": [0.5, bad]}}
    store.save(checkpoint(key(tag, "t"), key(tag, "c"), values))
    got = store.load_latest(key(tag, "t")).channel_values
    assert list(got) == ["ok", "score", "nested"] and got["ok"] == [1, None]
    for value in (got["score"], got["nested"]["xs"][1]):
        assert repr(value) == repr(bad)


# --- the engine feeds every store by the same rules --------------------------------


class Writes(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("score", input.state.get("value"))]


def one_node_graph(kind):
    return {"channels": {"score": {}, "value": {}},
            "nodes": {"a": {"type": kind}},
            "edges": [{"from": te.START_NODE, "to": "a"}, {"from": "a", "to": te.END_NODE}]}


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres", "python"])
def test_a_run_keeps_non_finite_values_in_every_store(kind, node_type, tmp_path):
    store = DictStore() if kind == "python" else make_store(kind, tmp_path)
    engine = te.GraphEngine.compile(one_node_graph(node_type(Writes)), te.NodeContext(), store)
    thread = f"nan-{uuid.uuid4().hex[:12]}"
    engine.run(te.RunConfig(thread, {"value": -math.inf}))
    assert engine.get_state(thread)["channels"]["score"]["value"] == -math.inf
    engine.update_state(thread, {"value": math.nan})
    assert math.isnan(engine.get_state(thread)["channels"]["value"]["value"])


@pytest.mark.parametrize("kind", ["memory", "sqlite", "python"])
def test_the_engine_refuses_a_nul_thread_id_before_the_store_sees_it(kind, node_type, tmp_path):
    store = DictStore() if kind == "python" else make_store(kind, tmp_path)
    engine = te.GraphEngine.compile(one_node_graph(node_type(Writes)), te.NodeContext(), store)
    engine.run(te.RunConfig("fine", {"value": 1}))
    with pytest.raises(ValueError, match="thread_id holds a NUL"):
        engine.update_state("tenant\0alice", {"score": 1})
    engine.update_state("fine", {"score": 1})
    with pytest.raises(ValueError, match="thread_id holds a NUL"):
        engine.fork("fine", "fork\0ed")
    with pytest.raises(ValueError, match="thread_id is 2001 bytes long"):
        engine.fork("fine", "f" * 2001)
    if kind == "python":
        assert {c.thread_id for c in store.saved.values()} == {"fine"}


class Asks(te.GraphNode):
    def run(self, input):
        if input.ctx.resume_value is None:
            raise te.NodeInterrupt("go on?")
        return [te.ChannelWrite("score", input.ctx.resume_value)]


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres", "python"])
def test_update_state_and_fork_never_mix_two_threads(kind, node_type, tmp_path, channel):
    store = DictStore() if kind == "python" else make_store(kind, tmp_path)
    engine = te.GraphEngine.compile(one_node_graph(node_type(Asks)), te.NodeContext(), store)
    tag = uuid.uuid4().hex[:12]
    paused, done, typo = key(tag, "paused"), key(tag, "done"), key(tag, "pasued")
    engine.run(te.RunConfig(paused))
    engine.run(te.RunConfig(done))
    engine.resume(done, 7)
    history = {t: [c.id for c in engine.get_state_history(t)] for t in (paused, done)}

    with pytest.raises(ValueError, match=f"^update_state: thread '{typo}' has no checkpoint to update"):
        engine.update_state(typo, {"value": 1})
    for source, target, message in [(paused, paused, f"the new thread id is the source thread '{paused}'"),
                                    (paused, done, f"thread '{done}' already has checkpoints of its own"),
                                    (done, paused, f"thread '{paused}' already has checkpoints of its own")]:
        with pytest.raises(ValueError, match="^fork: " + message):
            engine.fork(source, target, history[source][-1])
    assert {t: [c.id for c in engine.get_state_history(t)] for t in (paused, done)} == history
    assert engine.get_state(typo) is None and engine.get_state_history(typo) == []

    # The pause still waits for its answer, and a fork onto a new thread answers as well.
    branch = key(tag, "branch")
    engine.fork(paused, branch)
    engine.update_state(paused, {"value": 2})
    assert channel(engine.resume(paused, 3).output, "score") == 3
    assert channel(engine.resume(branch, 4).output, "score") == 4


class WaitsForGate(te.GraphNode):
    def __init__(self, name, gate):
        super().__init__(name)
        self.gate = gate

    def run(self, input):
        self.gate.wait(20)
        return []


def test_forks_in_opposite_directions_at_once_never_wait_for_each_other(node_type):
    # Both forks wait for the runs that hold their threads; once those end,
    # each takes its holds: never one thread each, waiting for the other
    # until the wait is refused.
    gate = threading.Event()
    engine = te.GraphEngine.compile(one_node_graph(node_type(WaitsForGate, gate)), te.NodeContext(),
                                    te.InMemoryCheckpointStore())
    runs = [threading.Thread(target=engine.run, args=(te.RunConfig(t),)) for t in ("a", "b")]
    outcomes = {}

    def fork(source, target):
        try:
            engine.fork(source, target)
        except Exception as error:  # noqa: BLE001 - the outcome is what the test reads
            outcomes[source] = error

    forks = [threading.Thread(target=fork, args=pair) for pair in (("a", "b"), ("b", "a"))]
    for t in runs:
        t.start()
    while not all(engine.get_state(t) for t in ("a", "b")):
        threading.Event().wait(0.01)
    for t in forks:
        t.start()
    threading.Event().wait(0.2)  # both forks wait for the runs
    gate.set()
    for t in runs + forks:
        t.join(60)
    # Each target has checkpoints of its own by then: both are refused for
    # that, neither for a wait that never ended.
    assert sorted(outcomes) == ["a", "b"]
    assert all(isinstance(e, ValueError) and "already has checkpoints" in str(e) for e in outcomes.values()), outcomes


# --- a corrupt phase column -----------------------------------------------------------


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_stored_phase_that_is_no_checkpoint_phase_is_refused(kind, tmp_path):
    tag = uuid.uuid4().hex[:12]
    store = make_store(kind, tmp_path)
    thread, cid = key(tag, "phase"), key(tag, "c")
    store.save(checkpoint(thread, cid))
    sql = "UPDATE tarvello_checkpoints SET interrupt_phase = 99 WHERE checkpoint_id = "
    if kind == "sqlite":
        with sqlite3.connect(str(tmp_path / "rules.db")) as conn:
            conn.execute(sql + "?", (cid,))
    else:
        with pg_connect() as conn:
            conn.execute(sql + "%s", (cid,))
    for read in (lambda: store.load_latest(thread), lambda: store.load_by_id(cid), lambda: store.list(thread)):
        with pytest.raises(RuntimeError, match="stored interrupt_phase 99 is no CheckpointPhase"):
            read()
