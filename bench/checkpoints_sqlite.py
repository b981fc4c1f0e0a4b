"""checkpoints-sqlite: 2,000 super-steps with one checkpoint each into an
SqliteCheckpointStore file (WAL; synchronous FULL, the store's default, and NORMAL
chosen through a "file:" URI), and reads of the latest state.

Ours: the extra time per checkpoint of the runs with the store over the same runs
without one. Baseline: Python's sqlite3 inserting the same state as JSON, one
committed INSERT per checkpoint, WAL with the same synchronous level. Reads: load_latest() and its channel values,
and GraphEngine.get_state(), against a keyed SELECT plus json.loads. Targets: <= 1.2x; reads <= 2x.
"""
import json
import os
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from _checkpoint_bench import RUNS, STEPS, Runs, bare_runs, baseline_inserts, interleaved, make_engine  # noqa: E402
from _harness import ns_per_op, row  # noqa: E402

import tarvello_engine as te  # noqa: E402


def baseline(path, synchronous, state, checkpoints):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute(f"PRAGMA synchronous={synchronous}")
    conn.execute("CREATE TABLE IF NOT EXISTS cp (seq INTEGER PRIMARY KEY, thread TEXT, id TEXT, state TEXT)")
    conn.execute("CREATE INDEX IF NOT EXISTS cp_thread ON cp (thread, seq)")

    def insert(thread, checkpoint_id, state_json):
        conn.execute("BEGIN")
        conn.execute("INSERT INTO cp (thread, id, state) VALUES (?, ?, ?)", (thread, checkpoint_id, state_json))
        conn.execute("COMMIT")

    return conn, baseline_inserts(insert, state, checkpoints)


def main():
    print(f"checkpoints-sqlite: {RUNS * STEPS} super-steps, one checkpoint each, state ~1 KB")
    engine, state = make_engine()
    with tempfile.TemporaryDirectory() as folder:
        bare = bare_runs(engine)

        for synchronous in ("FULL", "NORMAL"):
            # A "file:" URI chooses the store's durability level.
            uri = f"file:{os.path.join(folder, 'ours-' + synchronous)}.db?synchronous={synchronous.lower()}"
            store = te.SqliteCheckpointStore(uri)
            ours = Runs(engine, store)
            ours()
            per_run = ours.checkpoints_per_run()
            saved = per_run * RUNS
            conn, inserts = baseline(os.path.join(folder, f"base-{synchronous}.db"), synchronous, dict(state),
                                     per_run)
            ours_ns, bare_ns, base_ns = interleaved([ours, bare, inserts])
            extra, base = (ours_ns - bare_ns) / saved, base_ns / saved
            row(f"per checkpoint, WAL synchronous {synchronous}", extra, base, 1.2)
            conn.close()

        thread = f"bench-{ours.round}-0"

        def read_ours():
            return store.load_latest(thread).channel_values

        conn, _ = baseline(os.path.join(folder, "base-FULL.db"), "FULL", dict(state), per_run)
        key = conn.execute("SELECT thread FROM cp ORDER BY seq DESC LIMIT 1").fetchone()[0]

        def read_base():
            return json.loads(conn.execute("SELECT state FROM cp WHERE thread = ? ORDER BY seq DESC LIMIT 1",
                                           (key,)).fetchone()[0])

        def get_state():
            return engine.get_state(thread)

        def batch(fn, n=200):
            def calls():
                for _ in range(n):
                    fn()
            return calls

        assert read_ours()["count"] == STEPS
        engine.set_checkpoint_store(store)
        assert get_state()["channels"]["count"]["value"] == STEPS
        # Measured in turns: a moment of load on the shared machine touches all three alike.
        ours_ns, state_ns, base_ns = interleaved([batch(read_ours), batch(get_state), batch(read_base)], repeats=9)
        row("state read: load_latest vs keyed SELECT", ours_ns / 200, base_ns / 200, 2)
        row("state read: get_state vs keyed SELECT", state_ns / 200, base_ns / 200, 2)
        conn.close()


if __name__ == "__main__":
    main()
