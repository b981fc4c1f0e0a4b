"""checkpoints-postgres: 2,000 super-steps with one checkpoint each into a
PostgresCheckpointStore on the local server (scripts/start-postgres), then 16
concurrent runs on a pool of 4.

Ours: the extra time per checkpoint of the runs with the store over the same runs
without one. Baseline: an autocommit INSERT of the same state bytes (JSON) through
psycopg, one per checkpoint. Concurrency: 16 runs on 16 threads through a pool of 4
against the same 16 runs through a pool of 1 (one connection). Targets: <= 1.3x;
concurrent throughput >= 3x one connection.
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from _checkpoint_bench import RUNS, STEPS, Runs, interleaved, make_engine  # noqa: E402
from _harness import row  # noqa: E402

import tarvello_engine as te  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def server_uri():
    uri = os.environ.get("TARVELLO_TEST_PG_URI")
    if not uri:
        uri = subprocess.run(["bash", os.path.join(ROOT, "scripts", "start-postgres")], check=True,
                             capture_output=True, text=True).stdout.strip()
    return uri


def concurrent_seconds(engine, store, runs=16):
    engine.set_checkpoint_store(store)
    tag = time.monotonic_ns()
    errors = []

    def one(i):
        try:
            engine.run(te.RunConfig(f"conc-{tag}-{i}", max_steps=STEPS + 10))
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(runs)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return time.perf_counter() - start


def main():
    import psycopg

    uri = server_uri()
    print(f"checkpoints-postgres: {RUNS * STEPS} super-steps, one checkpoint each, state ~1 KB")
    engine, state = make_engine()
    store = te.PostgresCheckpointStore(uri, 4)
    ours = Runs(engine, store)
    ours()
    per_run = ours.checkpoints_per_run()
    saved = per_run * RUNS

    def bare():
        engine.set_checkpoint_store(None)
        for i in range(RUNS):
            engine.run(te.RunConfig("bare", max_steps=STEPS + 10))

    with psycopg.connect(uri, autocommit=True) as conn:
        conn.execute("CREATE TABLE IF NOT EXISTS bench_baseline (seq BIGSERIAL PRIMARY KEY, thread TEXT, "
                     "id TEXT, state TEXT)")
        conn.execute("TRUNCATE bench_baseline")
        counter = [0]

        def inserts():
            counter[0] += 1
            for i in range(RUNS):
                thread = f"base-{counter[0]}-{i}"
                for step in range(per_run):
                    state["count"] = step
                    conn.execute("INSERT INTO bench_baseline (thread, id, state) VALUES (%s, %s, %s)",
                                 (thread, f"{thread}-{step}", json.dumps(state)))

        ours_ns, bare_ns, base_ns = interleaved([ours, bare, inserts])
        extra, base = (ours_ns - bare_ns) / saved, base_ns / saved
        conn.execute("DROP TABLE bench_baseline")
    row("per checkpoint vs autocommit INSERT", extra, base, 1.3)

    pooled = te.PostgresCheckpointStore(uri, 4)
    single = te.PostgresCheckpointStore(uri, 1)
    concurrent_seconds(engine, pooled)  # warm-up
    fours, ones = [], []
    for _ in range(5):  # in turns: the server's disk flush time drifts
        fours.append(concurrent_seconds(engine, pooled))
        ones.append(concurrent_seconds(engine, single))
    four, one = statistics.median(fours), statistics.median(ones)
    speedup = one / four
    verdict = "  ok" if speedup >= 3 else "  BELOW TARGET 3x"
    print(f"{'16 concurrent runs, pool of 4 vs 1':<44} pool4 {four * 1e3:>9.1f} ms  pool1 {one * 1e3:>9.1f} ms  "
          f"throughput {speedup:5.2f}x{verdict}")


if __name__ == "__main__":
    main()
