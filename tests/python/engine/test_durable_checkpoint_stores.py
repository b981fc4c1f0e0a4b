"""One behaviour table over every checkpoint store: in memory, SQLite file,
SQLite in memory, PostgreSQL and a Python subclass; then what only the durable
stores have (constructors, errors, secrets, schema version)."""
import socket
import sqlite3
import sys
import threading
import time
from pathlib import Path

import pytest

import tarvello_engine as te

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _checkpoint_db import DictStore, fresh, pg_connect, pg_uri  # noqa: E402

KINDS = ["memory", "sqlite-file", "sqlite-memory", "postgres", "python"]


class Handle:
    """A store under test and, where the database can be asked, its blob count."""

    def __init__(self, kind, tmp_path):
        self.kind = kind
        if kind == "memory":
            self.store = te.InMemoryCheckpointStore()
        elif kind == "sqlite-file":
            self.store = te.SqliteCheckpointStore(str(tmp_path / "checkpoints.db"))
        elif kind == "sqlite-memory":
            self.store = te.SqliteCheckpointStore(":memory:")
        elif kind == "postgres":
            self.store = te.PostgresCheckpointStore(pg_uri(), 2)
        else:
            self.store = DictStore()

    def blobs(self, thread_id):
        if self.kind.startswith("sqlite"):
            return self.store.blob_count
        if self.kind == "postgres":
            with pg_connect() as conn:
                return conn.execute(
                    "SELECT count(*) FROM tarvello_checkpoint_blobs WHERE thread_id = %s", (thread_id,)
                ).fetchone()[0]
        return None


@pytest.fixture(params=KINDS)
def handle(request, tmp_path):
    return Handle(request.param, tmp_path)


def checkpoint(thread_id, cid, **fields):
    c = te.Checkpoint()
    c.id, c.thread_id = cid, thread_id
    c.channel_values = fields.pop("values", {"n": 0})
    for name, value in fields.items():
        setattr(c, name, value)
    return c


# Ids are user input: quotes and SQL must come back as plain text.
HOSTILE = "t'; DROP TABLE tarvello_checkpoints; --"


def test_every_field_round_trips(handle):
    thread = fresh(HOSTILE)
    values = {"messages": [{"role": "user", "content": "héllo ✓"}], "big": 2**63 + 5, "neg": -7, "f": 0.1,
              "none": None, "flag": True, "nested": {"b": 1, "a": [1, {"x": "y"}]}}
    cid = fresh("c1 ' \" $1")  # the PostgreSQL server outlives the test: an id names one thread's checkpoint
    c = checkpoint(thread, cid, values=values, channel_versions={"messages": 3, "big": 1},
                   parent_id="p'0", current_node="node ' a", next_nodes=["x", "y"],
                   interrupt_phase=te.CheckpointPhase.NodeInterrupt, barrier_state={"join": {"a", "b"}},
                   metadata={"step": 4, "tasks": ["q"]}, step=4, timestamp=1_700_000_000_123, schema_version=4)
    handle.store.save(c)
    for got in (handle.store.load_latest(thread), handle.store.load_by_id(cid)):
        assert (got.id, got.thread_id, got.parent_id, got.current_node) == (cid, thread, "p'0", "node ' a")
        assert got.channel_values == values and list(got.channel_values) == list(values)  # order kept
        assert list(got.channel_values["nested"]) == ["b", "a"]
        assert got.channel_versions == {"messages": 3, "big": 1}
        assert got.next_nodes == ["x", "y"] and got.barrier_state == {"join": {"a", "b"}}
        assert got.interrupt_phase == te.CheckpointPhase.NodeInterrupt
        assert got.metadata == {"step": 4, "tasks": ["q"]}
        assert (got.step, got.timestamp, got.schema_version) == (4, 1_700_000_000_123, 4)


def test_missing_threads_and_ids(handle):
    assert handle.store.load_latest(fresh("nobody")) is None
    assert handle.store.load_by_id(fresh("no-such-id")) is None
    assert handle.store.list(fresh("nobody")) == []


@pytest.mark.parametrize("limit, expected", [(None, [4, 3, 2, 1, 0]), (2, [4, 3]), (5, [4, 3, 2, 1, 0]),
                                             (100, [4, 3, 2, 1, 0]), (1, [4]), (0, []), (-1, []),
                                             (-(2**31), [])])
def test_list_is_newest_first_with_limit(handle, limit, expected):
    thread, other = fresh("list"), fresh("other")
    for i in range(5):
        handle.store.save(checkpoint(thread, f"{thread}-{i}", values={"n": i}))
        handle.store.save(checkpoint(other, f"{other}-{i}"))
    got = handle.store.list(thread) if limit is None else handle.store.list(thread, limit)
    assert [c.channel_values["n"] for c in got] == expected
    assert all(c.thread_id == thread for c in got)
    assert handle.store.load_latest(thread).id == f"{thread}-4"


def test_saving_an_id_again_replaces_it_in_place(handle):
    thread = fresh("again")
    for i in range(3):
        handle.store.save(checkpoint(thread, f"{thread}-{i}", values={"n": i}))
    handle.store.save(checkpoint(thread, f"{thread}-1", values={"n": 10}))
    assert [c.channel_values["n"] for c in handle.store.list(thread)] == [2, 10, 0]


def test_delete_thread_touches_only_that_thread(handle):
    thread, other = fresh("gone"), fresh("kept")
    for t in (thread, other):
        handle.store.save(checkpoint(t, f"{t}-0", values={"doc": "x" * 100}))  # a value kept apart from its row
        w = te.PendingWrite()
        w.task_id = "task"
        handle.store.put_writes(t, f"{t}-0", w)
    handle.store.delete_thread(thread)
    assert handle.store.load_latest(thread) is None and handle.store.list(thread) == []
    assert handle.store.load_by_id(f"{thread}-0") is None
    assert handle.store.get_writes(thread, f"{thread}-0") == []
    assert handle.store.load_latest(other).id == f"{other}-0"
    assert [w.task_id for w in handle.store.get_writes(other, f"{other}-0")] == ["task"]
    if handle.blobs(thread) is not None:
        assert handle.blobs(thread) == (0 if handle.kind == "postgres" else 1)


def test_pending_writes_keep_order_and_clear(handle):
    thread = fresh("writes")
    for i in range(3):
        w = te.PendingWrite()
        w.task_id, w.task_path, w.node_name = f"task{i}", str(i), "node'x"
        w.writes = [{"channel": "n", "value": i}]
        w.command = {"goto_node": "end"} if i == 1 else None
        w.sends = [{"target_node": "x", "input": {"i": i}}]
        w.step, w.timestamp = 7, 1000 + i
        handle.store.put_writes(thread, "parent'1", w)
    got = handle.store.get_writes(thread, "parent'1")
    assert [(w.task_id, w.task_path, w.node_name, w.step, w.timestamp) for w in got] == [
        (f"task{i}", str(i), "node'x", 7, 1000 + i) for i in range(3)]
    assert [w.writes for w in got] == [[{"channel": "n", "value": i}] for i in range(3)]
    assert [w.command for w in got] == [None, {"goto_node": "end"}, None]
    assert got[2].sends == [{"target_node": "x", "input": {"i": 2}}]
    assert handle.store.get_writes(thread, "other-parent") == []
    handle.store.clear_writes(thread, "parent'1")
    assert handle.store.get_writes(thread, "parent'1") == []


def test_unchanged_channel_values_are_stored_once(handle):
    thread = fresh("dedup")
    big = {"doc": "x" * 5000, "items": list(range(100))}
    for i in range(4):
        handle.store.save(checkpoint(thread, f"{thread}-{i}", values={"big": big, "n": i % 2}))
    assert [c.channel_values for c in handle.store.list(thread)] == [
        {"big": big, "n": i % 2} for i in reversed(range(4))]
    if handle.blobs(thread) is not None:
        assert handle.blobs(thread) == 1  # big once; n sits in each checkpoint's row


# Values whose text is no longer than a digest sit in the checkpoint's row; one
# a character longer, or a short text that escaping lengthens, is kept apart.
SMALL_VALUES = {"n": 7, "f": -1.5e300, "inf": float("inf"), "t": True, "none": None, "s": "é" * 30,
                "edge": "y" * 62, "longer": "y" * 63, "quoted": '"' * 40, "empty": [], "obj": {}, "list": [1, 2]}


def test_small_values_sit_in_the_row_and_read_back(handle):
    thread = fresh("small")
    for i in range(3):
        handle.store.save(checkpoint(thread, f"{thread}-{i}", values=dict(SMALL_VALUES, n=i)))
    assert [c.channel_values for c in handle.store.list(thread)] == [
        dict(SMALL_VALUES, n=i) for i in reversed(range(3))]
    if handle.blobs(thread) is not None:
        assert handle.blobs(thread) == 3  # "longer", "quoted" and the list, each once


@pytest.mark.parametrize("kind", ["sqlite-file", "postgres"])
def test_unchanged_values_come_back_after_another_store_deleted_the_thread(kind, tmp_path, node_type):
    # A durable store remembers the digests of the values it saved, so that an
    # unchanged channel is not written out again; a blob another store object
    # deleted since (between two runs of the thread: a delete waits for a run)
    # must still be written again, large value or small.
    writer, other = Handle(kind, tmp_path).store, Handle(kind, tmp_path).store
    thread = fresh("deleted-elsewhere")

    class Inc(te.GraphNode):
        def run(self, input):
            return [te.ChannelWrite("count", input.state.get("count") + 1)]

    from _checkpoint_db import counting_chain

    big = {"doc": "x" * 20_000, "items": list(range(1000))}
    definition = counting_chain(node_type(Inc), 3)
    definition["channels"].update({"big": {"default": big}, "small": {"default": {"a": 1}}})
    engine = te.GraphEngine.compile(definition, te.NodeContext(), writer)
    engine.run(te.RunConfig(thread))
    other.delete_thread(thread)
    assert writer.list(thread) == []
    engine.run(te.RunConfig(thread))
    for store in (writer, other):
        history = store.list(thread)
        assert history and history[0].channel_values["count"] == 3
        assert all(c.channel_values["big"] == big and c.channel_values["small"] == {"a": 1} for c in history)


@pytest.mark.parametrize("kind", ["sqlite-file", "postgres"])
def test_a_thread_deleted_while_a_run_saves_ends_gone_or_whole(kind, tmp_path, node_type):
    import threading

    from _checkpoint_db import counting_chain

    class Inc(te.GraphNode):
        def run(self, input):
            return [te.ChannelWrite("count", input.state.get("count") + 1)]

    writer, deleter = Handle(kind, tmp_path).store, Handle(kind, tmp_path).store
    definition = counting_chain(node_type(Inc), 20)
    definition["channels"]["big"] = {"default": {"doc": "x" * 20_000}}
    engine = te.GraphEngine.compile(definition, te.NodeContext(), writer)
    for _ in range(30):
        thread, done = fresh("deleted-meanwhile"), threading.Event()

        def delete_until_done():
            while not done.is_set():
                deleter.delete_thread(thread)

        loop = threading.Thread(target=delete_until_done)
        loop.start()
        try:
            engine.run(te.RunConfig(thread))
        finally:
            done.set()
            loop.join()
        # Read through a store of its own: nothing comes from a cache.
        for c in Handle(kind, tmp_path).store.list(thread, 100):
            assert c.channel_values["big"] == {"doc": "x" * 20_000}


def test_a_run_through_every_store(handle, node_type):
    class Inc(te.GraphNode):
        def run(self, input):
            return [te.ChannelWrite("count", input.state.get("count") + 1)]

    from _checkpoint_db import count_of, counting_chain

    engine = te.GraphEngine.compile(counting_chain(node_type(Inc), 3), te.NodeContext(), handle.store)
    thread = fresh("run")
    result = engine.run(te.RunConfig(thread))
    assert count_of(engine.get_state(thread)) == 3
    history = engine.get_state_history(thread)
    assert history[0].id == result.checkpoint_id == handle.store.load_latest(thread).id
    assert [c.step for c in history] == sorted((c.step for c in history), reverse=True)


# --- what only the durable stores have


def test_classes_and_docstrings():
    assert issubclass(te.SqliteCheckpointStore, te.CheckpointStore)
    assert issubclass(te.PostgresCheckpointStore, te.CheckpointStore)
    assert te.PostgresCheckpointStore.__doc__.startswith(
        "Durable, multi-process checkpoint store backed by PostgreSQL (libpq).")
    assert "`tarvello_`" in te.PostgresCheckpointStore.__doc__
    assert te.SqliteCheckpointStore.__doc__.startswith("Durable, single-file checkpoint store backed by SQLite")
    assert "pool_size: int = 8" in te.PostgresCheckpointStore.__init__.__doc__
    assert not hasattr(te.InMemoryCheckpointStore(), "blob_count")
    assert type(te.SqliteCheckpointStore.blob_count) is property


def test_sqlite_store_opens_an_existing_file_and_reports_failures(tmp_path):
    path = tmp_path / "shared.db"
    te.SqliteCheckpointStore(str(path)).save(checkpoint("t", "c0", values={"doc": "x" * 100}))
    again = te.SqliteCheckpointStore(str(path))
    assert again.load_latest("t").id == "c0" and again.blob_count == 1
    with sqlite3.connect(str(path)) as db:
        assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        assert db.execute("SELECT version FROM tarvello_schema_version WHERE component = 'checkpoints'"
                          ).fetchone()[0] == 3
    missing_dir = tmp_path / "no" / "such" / "dir.db"
    with pytest.raises(RuntimeError, match="no/such/dir.db"):
        te.SqliteCheckpointStore(str(missing_dir))
    junk = tmp_path / "junk.db"
    junk.write_bytes(b"this is not a database" * 100)
    with pytest.raises(RuntimeError, match="junk.db"):
        te.SqliteCheckpointStore(str(junk))


# The channel-value table as the first schema version kept it in SQLite.
BLOBS_V1 = ("CREATE TABLE tarvello_checkpoint_blobs (thread_id TEXT NOT NULL, channel TEXT NOT NULL, "
            "digest TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (thread_id, digest)) WITHOUT ROWID")


def test_stores_opened_together_on_one_new_sqlite_file_all_open(tmp_path):
    # Turning a new file to WAL answers "database is locked" at once to the
    # others opening it meanwhile, without the busy handler.
    errors = []
    for r in range(20):
        path = str(tmp_path / f"same{r}.db")
        barrier = threading.Barrier(6)

        def open_store():
            barrier.wait()
            try:
                te.SqliteCheckpointStore(path)
            except RuntimeError as e:
                errors.append(str(e))

        threads = [threading.Thread(target=open_store) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert errors == []


def test_a_first_version_sqlite_file_is_upgraded_and_reads_back(tmp_path):
    path = str(tmp_path / "v1.db")
    big = {"doc": "x" * 300_000}
    values = [{"big": big, "n": i} for i in range(3)]
    store = te.SqliteCheckpointStore(path)
    for i, v in enumerate(values):
        store.save(checkpoint("t", f"c{i}", values=v))
    del store
    with sqlite3.connect(path) as db:  # the same rows, in the first version's layout
        rows = db.execute("SELECT thread_id, channel, digest, value FROM tarvello_checkpoint_blobs").fetchall()
        db.execute("DROP TABLE tarvello_checkpoint_blobs")
        db.execute(BLOBS_V1)
        db.executemany("INSERT INTO tarvello_checkpoint_blobs VALUES (?, ?, ?, ?)", rows)
        db.execute("UPDATE tarvello_schema_version SET version = 1")
    db.close()

    upgraded = te.SqliteCheckpointStore(path)
    assert [c.channel_values for c in upgraded.list("t")] == values[::-1]
    upgraded.save(checkpoint("t", "c3", values={"big": big, "n": 0}))
    assert upgraded.blob_count == 1  # big once; n sits in each row
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT version FROM tarvello_schema_version").fetchone()[0] == 3
        [table] = db.execute("SELECT sql FROM sqlite_master WHERE name = 'tarvello_checkpoint_blobs'").fetchone()
        assert "WITHOUT ROWID" not in table
        # A key lookup is answered from the key's index, never the value's row.
        plan = " ".join(r[-1] for r in db.execute(
            "EXPLAIN QUERY PLAN SELECT digest FROM tarvello_checkpoint_blobs WHERE thread_id = 't' AND digest = 'd'"))
        assert "COVERING INDEX" in plan
    db.close()
    assert te.SqliteCheckpointStore(path).load_latest("t").channel_values == {"big": big, "n": 0}


def test_a_newer_schema_is_refused_not_overwritten(tmp_path):
    path = tmp_path / "future.db"
    te.SqliteCheckpointStore(str(path))
    with sqlite3.connect(str(path)) as db:
        db.execute("UPDATE tarvello_schema_version SET version = 99")
    with pytest.raises(RuntimeError, match="schema version 99"):
        te.SqliteCheckpointStore(str(path))


@pytest.mark.parametrize("pool_size, error", [(0, ValueError), (-1, TypeError), (2.0, TypeError), ("2", TypeError)])
def test_pool_size_is_checked_before_connecting(pool_size, error):
    # An unreachable URI: only the pool-size check can answer this fast.
    with pytest.raises(error):
        te.PostgresCheckpointStore("postgresql://nobody@127.0.0.1:1/none", pool_size)


def waiting_open(kind, tmp_path):
    """A store constructor that waits on what is outside the process until
    release() is called: a server that takes connections into its backlog and
    never answers (closing it turns them away), or a file another connection
    holds the lock of before any store has set it up (its rollback frees it)."""
    if kind == "postgres":
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(8)
        uri = f"postgresql://u@127.0.0.1:{server.getsockname()[1]}/d?connect_timeout=60"
        return lambda: te.PostgresCheckpointStore(uri, 1), server.close
    path = str(tmp_path / "locked.db")
    other = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    other.execute("BEGIN EXCLUSIVE")
    return lambda: te.SqliteCheckpointStore(path), lambda: other.execute("ROLLBACK")


@pytest.mark.parametrize("opened_on", ["main", "worker"])
@pytest.mark.parametrize("kind", ["postgres", "sqlite"])
def test_a_store_opening_lets_other_threads_run(kind, opened_on, tmp_path):
    # Only Python code on another thread ends the wait; while the open held
    # the interpreter it would wait its whole timeout (60 s, 10 s).
    open_store, release = waiting_open(kind, tmp_path)
    outcome = []

    def opening():
        try:
            outcome.append(open_store())
        except RuntimeError as error:
            outcome.append(error)

    def ticking():
        for _ in range(30):
            time.sleep(0.01)
        release()

    other = threading.Thread(target=ticking if opened_on == "main" else opening)
    other.start()
    (opening if opened_on == "main" else ticking)()
    other.join()
    if kind == "postgres":  # the server went away, no timeout
        assert "timeout" not in str(outcome[0]) and "cannot connect to PostgreSQL" in str(outcome[0])
    else:
        assert isinstance(outcome[0], te.SqliteCheckpointStore)


def test_pool_opens_eagerly():
    store = te.PostgresCheckpointStore(pg_uri(), 3)
    assert (store.pool_size, store.reconnect_count) == (3, 0)
    with pg_connect() as conn:
        mine = conn.execute("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                            "AND pid <> pg_backend_pid()").fetchone()[0]
    assert mine >= 3


def test_wrong_password_names_neither_password_nor_uri():
    uri = pg_uri()
    scheme, rest = uri.split("://", 1)
    user_password, host = rest.split("@", 1)
    user = user_password.split(":", 1)[0]
    secret = "Wr0ng-s3cret-pa55"
    bad = f"{scheme}://{user}:{secret}@{host}"
    with pytest.raises(RuntimeError) as caught:
        te.PostgresCheckpointStore(bad, 1)
    text = str(caught.value) + repr(caught.value)
    assert "password authentication failed" in text
    assert secret not in text and bad not in text and host not in text.replace('"', "")


@pytest.mark.parametrize("password", ["on", "ion", "<user>"])
def test_redaction_leaves_words_and_the_user_whole(password):
    # A short password would be cut out of every word holding it, spelling
    # itself by the gaps; one equal to the user name would hide that user.
    scheme, rest = pg_uri().split("://", 1)
    user = rest.split("@", 1)[0].split(":", 1)[0]
    password = password.replace("<user>", user)
    with pytest.raises(RuntimeError) as caught:
        te.PostgresCheckpointStore(f"{scheme}://{user}:{password}@{rest.split('@', 1)[1]}", 1)
    text = str(caught.value)
    assert f'password authentication failed for user "{user}"' in text
    assert "connection to server" in text


@pytest.mark.parametrize("uri", ["postgresql://u:hunter2@h:notaport/d", "host=x password=hunter2 bogus=1",
                                 "postgresql://u:hunter2@127.0.0.1:1/d?sslmode=nonsense"])
def test_malformed_connection_strings_stay_secret(uri):
    with pytest.raises(RuntimeError) as caught:
        te.PostgresCheckpointStore(uri, 1)
    assert "hunter2" not in str(caught.value) and uri not in str(caught.value)


def test_a_python_store_is_never_asked_for_managed_budgets():
    # requires_managed_budget of a subclass without the method is the base's,
    # which has no managed-budget support and says so.
    with pytest.raises(RuntimeError, match="managed-budget"):
        DictStore().requires_managed_budget("t")


@pytest.mark.parametrize("kind", ["sqlite-memory", "postgres"])
def test_durable_stores_answer_managed_budget_queries(kind, tmp_path):
    store = Handle(kind, tmp_path).store
    assert store.requires_managed_budget(fresh("never-budgeted")) is False
