"""Shared by the durable checkpoint-store tests: the PostgreSQL server that
scripts/start-postgres started, a Python store, a counting graph."""
import os
import uuid

import pytest

import tarvello_engine as te

PG_URI = os.environ.get("TARVELLO_TEST_PG_URI", "")


def pg_uri():
    """The test server's URI; in CI its absence is a failure, elsewhere a skip."""
    if not PG_URI:
        if os.environ.get("CI", "").lower() in ("true", "1"):
            pytest.fail("TARVELLO_TEST_PG_URI is not set: run scripts/start-postgres (make test does)")
        pytest.skip("TARVELLO_TEST_PG_URI is not set (make test starts PostgreSQL with scripts/start-postgres)")
    return PG_URI


def pg_connect():
    import psycopg

    return psycopg.connect(pg_uri(), autocommit=True)


def fresh(base):
    """A thread id no other test (or earlier run against the shared server) uses."""
    return f"{base}-{uuid.uuid4().hex[:12]}"


class DictStore(te.CheckpointStore):
    """A complete store in Python, pending writes included. Runs on several
    threads save to it at once: reads walk a copy, never the dict itself."""

    def __init__(self):
        super().__init__()
        self.saved = {}
        self.writes = {}

    def save(self, checkpoint):
        self.saved[checkpoint.id] = checkpoint

    def load_latest(self, thread_id):
        mine = [c for c in list(self.saved.values()) if c.thread_id == thread_id]
        return mine[-1] if mine else None

    def load_by_id(self, checkpoint_id):
        return self.saved.get(checkpoint_id)

    def list(self, thread_id, limit=100):
        return [c for c in reversed(list(self.saved.values())) if c.thread_id == thread_id][: max(limit, 0)]

    def delete_thread(self, thread_id):
        self.saved = {k: c for k, c in list(self.saved.items()) if c.thread_id != thread_id}
        self.writes = {k: w for k, w in list(self.writes.items()) if k[0] != thread_id}

    def put_writes(self, thread_id, parent_checkpoint_id, write):
        self.writes.setdefault((thread_id, parent_checkpoint_id), []).append(write)

    def get_writes(self, thread_id, parent_checkpoint_id):
        return self.writes.get((thread_id, parent_checkpoint_id), [])

    def clear_writes(self, thread_id, parent_checkpoint_id):
        self.writes.pop((thread_id, parent_checkpoint_id), None)


def open_store(kind, tmp_path):
    """A store of one kind: "memory", "sqlite" (a file in tmp_path), "postgres" or "python"."""
    if kind == "memory":
        return te.InMemoryCheckpointStore()
    if kind == "sqlite":
        return te.SqliteCheckpointStore(str(tmp_path / "runs.db"))
    if kind == "postgres":
        return te.PostgresCheckpointStore(pg_uri(), 1)
    return DictStore()


def counting_chain(type_name, length):
    """START -> n0 -> ... -> n{length-1} -> END; each node adds one to "count"."""
    names = [f"n{i}" for i in range(length)]
    path = [te.START_NODE, *names, te.END_NODE]
    return {
        "channels": {"count": {"default": 0}},
        "nodes": {name: {"type": type_name} for name in names},
        "edges": [{"from": a, "to": b} for a, b in zip(path, path[1:])],
    }


def count_of(state):
    value = state["channels"]["count"]
    return value["value"] if isinstance(value, dict) and "value" in value else value
