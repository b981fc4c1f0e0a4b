"""The SQLite context store across processes and threads, against edits behind its back, and with an archive."""
import os
import sqlite3
import subprocess
import sys
import textwrap
import threading

import pytest

from tarvello_engine import _tarvello as t

A = t.ContextStoreAppendResult

# Builds the same chain in any process: the ids only depend on the data.
CHAIN = textwrap.dedent("""
    from tarvello_engine import _tarvello as t

    def record(sequence, predecessor, message_id=None, text=None):
        d = t.RuntimeHistoryRecordData()
        d.feed_id = "feed-1"
        d.sequence = sequence
        d.message_id = message_id or f"m-{sequence}"
        d.trust = t.RuntimeTrustClass.ModelOutput
        d.message = t.ProviderMessage(role=t.ProviderRole.User, parts=[t.Text(text or f"turn {sequence}")])
        d.predecessor_id = predecessor
        return t.RuntimeHistoryRecord.create(d)

    def chain(count):
        out, previous = [], None
        for sequence in range(1, count + 1):
            out.append(record(sequence, previous))
            previous = out[-1].id
        return out

    FEED = t.ContextStoreFeed("tenant", "feed-1")
""")
ns = {}
exec(CHAIN, ns)
chain, record, FEED = ns["chain"], ns["record"], ns["FEED"]


def run_child(body, *args, stdin=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", CHAIN + textwrap.dedent(body), *args], env=env, text=True,
                            stdin=subprocess.PIPE if stdin else None, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def filled(path, count=3):
    store = t.SQLiteContextStore(str(path))
    records = chain(count)
    for r in records:
        assert store.append_history(FEED, r, None) == A.Appended
    return store, records


def test_written_by_one_process_read_by_another(tmp_path):
    path = tmp_path / "context.db"
    writer = run_child("""
        import sys
        store = t.SQLiteContextStore(sys.argv[1])
        for r in chain(3):
            assert store.append_history(FEED, r, None) == t.ContextStoreAppendResult.Appended
        a = t.ContextArtifactData(); a.producer_id = "p"; a.media_type = "text/plain"; a.content = "kept"
        assert store.put_artifact("tenant", t.ContextArtifact.create(a)) == t.ContextArtifactPutResult.Stored
        print(store.history_head(FEED).record_id)
    """, str(path))
    out, err = writer.communicate(timeout=60)
    assert writer.returncode == 0, err

    expected = chain(3)
    store = t.SQLiteContextStore(str(path))
    head = store.history_head(FEED)
    assert (head.sequence, head.record_id) == (3, expected[2].id) and out.strip() == expected[2].id
    window = store.snapshot_history(FEED, 1, 3)
    assert [r.serialize_canonical() for r in store.hydrate_records(window)] == [r.serialize_canonical() for r in expected]
    assert store.history_record_by_message_id(FEED, "m-2").id == expected[1].id

    with sqlite3.connect(path) as db:
        rows = db.execute("SELECT owner_id, feed_id, sequence, message_id, record_id, predecessor_id, stored_text "
                          "FROM tarvello_context_history ORDER BY sequence").fetchall()
        artifacts = db.execute("SELECT owner_id, canonical_text FROM tarvello_context_artifacts").fetchall()
        versions = dict(db.execute("SELECT component, version FROM tarvello_schema_version"))
    assert rows == [("tenant", "feed-1", r.sequence, r.message_id, r.id, r.predecessor_id, r.serialize_canonical())
                    for r in expected]
    assert len(artifacts) == 1 and artifacts[0][0] == "tenant" and '"content":"kept"' in artifacts[0][1]
    assert versions["context"] == 1


def test_two_threads_race_for_the_same_position(tmp_path):
    store, records = filled(tmp_path / "context.db", 2)
    contenders = [record(3, records[1].id, f"m-3-{i}") for i in range(2)]
    barrier, results = threading.Barrier(2), []

    def append(r):
        barrier.wait(timeout=30)
        results.append(store.append_history(FEED, r, records[1].id))

    threads = [threading.Thread(target=append, args=(r,)) for r in contenders]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=60)
    assert sorted(results, key=int) == [A.Appended, A.Conflict]
    assert store.history_head(FEED).record_id in {r.id for r in contenders}


def test_two_processes_race_for_the_same_position(tmp_path):
    path = tmp_path / "context.db"
    _, records = filled(path, 2)
    children = [run_child("""
        import sys
        store = t.SQLiteContextStore(sys.argv[1])
        mine = record(3, chain(2)[1].id, "m-3-" + sys.argv[2])
        print("ready", flush=True)
        sys.stdin.readline()
        print(store.append_history(FEED, mine, chain(2)[1].id).name, flush=True)
    """, str(path), str(i), stdin=True) for i in range(2)]
    for child in children:
        assert child.stdout.readline().strip() == "ready"
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    outcomes = []
    for child in children:
        out, err = child.communicate(timeout=60)
        assert child.returncode == 0, err
        outcomes.append(out.strip())
    assert sorted(outcomes) == ["Appended", "Conflict"]
    assert t.SQLiteContextStore(str(path)).history_head(FEED).sequence == 3


EDITS = [
    ("message text", "UPDATE tarvello_context_history SET stored_text = replace(stored_text, 'turn 2', 'turn X') "
                     "WHERE sequence = 2"),
    ("row removed", "DELETE FROM tarvello_context_history WHERE sequence = 2"),
    ("texts swapped", "UPDATE tarvello_context_history SET stored_text = (SELECT stored_text FROM "
                      "tarvello_context_history WHERE sequence = 1) WHERE sequence = 2"),
    ("text broken", "UPDATE tarvello_context_history SET stored_text = '{' WHERE sequence = 3"),
]


@pytest.mark.parametrize("case,statement", EDITS, ids=[e[0] for e in EDITS])
def test_hydrate_refuses_a_window_edited_behind_the_store(tmp_path, case, statement):
    path = tmp_path / "context.db"
    store, _ = filled(path, 3)
    window = store.snapshot_history(FEED, 1, 3)
    assert len(store.hydrate_records(window)) == 3
    with sqlite3.connect(path) as db:
        db.execute(statement)
    for hydrate in (store.hydrate_records, store.hydrate_history):
        with pytest.raises(RuntimeError, match="no longer"):
            hydrate(window)


def other_feed_record(records):
    """Row 3's record as feed-2 would hold it: same place and message id, another feed."""
    d = t.RuntimeHistoryRecordData()
    d.feed_id, d.sequence, d.message_id, d.predecessor_id = "feed-2", 3, "m-3", records[1].id
    d.trust = t.RuntimeTrustClass.ModelOutput
    d.message = t.ProviderMessage(role=t.ProviderRole.User, parts=[t.Text("turn 3")])
    return t.RuntimeHistoryRecord.create(d)


def row(at, **columns):
    sets = ", ".join(f"{name} = ?" for name in columns)
    return [(f"UPDATE tarvello_context_history SET {sets} WHERE sequence = {at}", list(columns.values()))]


# Each case: the edit (a function of the stored records giving its statements) and the rows it touches.
TAMPERING = [
    ("text of another row", lambda rs: row(3, stored_text=rs[1].serialize_canonical()), {3}),
    ("text and digest of another row",
     lambda rs: row(3, stored_text=rs[1].serialize_canonical(), record_id=rs[1].id), {3}),
    ("texts swapped between rows",
     lambda rs: row(2, stored_text=rs[2].serialize_canonical()) + row(3, stored_text=rs[1].serialize_canonical()),
     {2, 3}),
    ("message text edited", lambda rs: row(2, stored_text=rs[1].serialize_canonical().replace("turn 2", "turn X")),
     {2}),
    ("digest column changed", lambda rs: row(2, record_id="sha256:" + "0" * 64), {2}),
    ("sequence columns swapped", lambda rs: row(2, sequence=-1) + row(3, sequence=2) + row(-1, sequence=3), {2, 3}),
    ("message id columns swapped", lambda rs: row(2, message_id="free") + row(3, message_id="m-2") +
     row(2, message_id="m-3"), {2, 3}),
    ("predecessor column changed", lambda rs: row(2, predecessor_id=None), {2}),
    ("text and digest of another feed's record",
     lambda rs: row(3, stored_text=other_feed_record(rs).serialize_canonical(), record_id=other_feed_record(rs).id),
     {3}),
    ("text broken", lambda rs: row(3, stored_text="{"), {3}),
]


@pytest.mark.parametrize("case,edit,touched", TAMPERING, ids=[c[0] for c in TAMPERING])
def test_every_read_refuses_a_row_edited_behind_the_store(tmp_path, case, edit, touched):
    """Each read either refuses the edit or gives what it gave before it: never another record."""
    path = tmp_path / "context.db"
    store, records = filled(path, 3)
    window = store.snapshot_history(FEED, 1, 3)
    with sqlite3.connect(path) as db:
        for statement in edit(records):
            db.execute(*statement)
    refused = (ValueError, RuntimeError)

    for sequence, expected in enumerate(records, start=1):
        if sequence in touched:
            with pytest.raises(refused):
                store.history_record_by_message_id(FEED, f"m-{sequence}")
            with pytest.raises(refused):  # a retry of the append does not find its record in place
                store.append_history(FEED, expected, None)
        else:
            assert store.history_record_by_message_id(FEED, f"m-{sequence}").id == expected.id
    if 3 in touched:
        with pytest.raises(refused):
            store.history_head(FEED)
    else:
        head = store.history_head(FEED)
        assert (head.sequence, head.record_id) == (3, records[2].id)
    for read in (lambda: store.snapshot_history(FEED, 1, 3), lambda: store.hydrate_records(window),
                 lambda: store.hydrate_history(window)):
        with pytest.raises(refused):
            read()


def test_an_artifact_edited_behind_the_store_conflicts(tmp_path, build):
    path = tmp_path / "context.db"
    store = t.SQLiteContextStore(str(path))
    artifact = build.artifact()
    assert store.put_artifact("tenant", artifact) == t.ContextArtifactPutResult.Stored
    with sqlite3.connect(path) as db:
        db.execute("UPDATE tarvello_context_artifacts SET canonical_text = replace(canonical_text, '\"priority\":-3', "
                   "'\"priority\":4')")
    assert store.put_artifact("tenant", artifact) == t.ContextArtifactPutResult.Conflict
    with pytest.raises(RuntimeError, match="no longer matches its id"):
        store.get_artifact("tenant", artifact.id)


ARTIFACT_EDITS = [
    ("texts swapped between artifacts", lambda a, b: [
        ("UPDATE tarvello_context_artifacts SET canonical_text = ? WHERE artifact_id = ?", [b.serialize_canonical(), a.id]),
        ("UPDATE tarvello_context_artifacts SET canonical_text = ? WHERE artifact_id = ?", [a.serialize_canonical(), b.id])]),
    ("id column changed", lambda a, b: [
        ("UPDATE tarvello_context_artifacts SET artifact_id = 'sha256:forged' WHERE artifact_id = ?", [b.id]),
        ("UPDATE tarvello_context_artifacts SET artifact_id = ? WHERE artifact_id = ?", [b.id, a.id])]),
]


@pytest.mark.parametrize("case,edit", ARTIFACT_EDITS, ids=[e[0] for e in ARTIFACT_EDITS])
def test_get_artifact_never_hands_on_another_artifact(tmp_path, build, case, edit):
    path = tmp_path / "context.db"
    store = t.SQLiteContextStore(str(path))
    a, b = build.artifact(), build.artifact(priority=4)
    for artifact in (a, b):
        assert store.put_artifact("tenant", artifact) == t.ContextArtifactPutResult.Stored
    with sqlite3.connect(path) as db:
        for statement in edit(a, b):
            db.execute(*statement)
    refused = 0
    for artifact_id in (a.id, b.id, "sha256:forged"):
        try:
            found = store.get_artifact("tenant", artifact_id)
        except RuntimeError as error:
            assert "no longer matches its id" in str(error)
            refused += 1
        else:
            assert found is None or found.id == artifact_id
    assert refused


@pytest.fixture
def archive(testing, tmp_path):
    return testing.provision_archive(str(tmp_path / "archive"), str(tmp_path / "archive.key"), "tenant",
                                     "openai.chat", "demo", 1, t.NativeArchiveLimits())


def test_records_stored_in_their_archived_form(tmp_path, archive):
    path = tmp_path / "context.db"
    store = t.SQLiteContextStore(str(path), archive)
    records = chain(2)
    for r in records:
        assert store.append_history(FEED, r, None) == A.Appended
    assert store.append_history(FEED, records[1], None) == A.AlreadyPresent
    with sqlite3.connect(path) as db:
        texts = [row[0] for row in db.execute("SELECT stored_text FROM tarvello_context_history ORDER BY sequence")]
    assert all('"record":"archived_runtime_history_record"' in text and "turn" not in text for text in texts)
    window = store.snapshot_history(FEED, 1, 2)
    assert [r.id for r in store.hydrate_records(window)] == [r.id for r in records]
    assert store.history_record_by_message_id(FEED, "m-2").message.parts[0].value == "turn 2"
    # Without the archive the file's records do not read.
    with pytest.raises(ValueError, match="only be parsed with its native archive"):
        t.SQLiteContextStore(str(path)).history_record_by_message_id(FEED, "m-1")
    # The archive belongs to one owner scope.
    with pytest.raises(ValueError, match="another owner scope"):
        store.append_history(t.ContextStoreFeed("tenant-2", "feed-1"), records[0], None)
    # Rows moved to another owner read as that owner's records nowhere.
    with sqlite3.connect(path) as db:
        db.execute("UPDATE tarvello_context_history SET owner_id = 'tenant-2'")
    moved = t.ContextStoreFeed("tenant-2", "feed-1")
    for read in (lambda: store.history_record_by_message_id(moved, "m-1"), lambda: store.history_head(moved)):
        with pytest.raises(ValueError, match="another owner scope"):
            read()


def test_lookups_leave_the_gil_to_other_threads_and_copy_their_arguments(tmp_path):
    """Another thread resizes the bytearray message id and rewrites the feed while lookups run without the GIL."""
    store, records = filled(tmp_path / "context.db", 3)
    message_id, feed = bytearray(b"m-2"), t.ContextStoreFeed("tenant", "feed-1")
    window = store.snapshot_history(FEED, 1, 3)
    stop, seen = threading.Event(), set()

    def mutate():
        for i in range(20000):
            if stop.is_set():
                return
            message_id[:] = b"m-2" if i % 2 else b"m-" + b"9" * (i % 4096)
            feed.feed_id = "feed-1" if i % 3 else "x" * (i % 512)
            window.feed_id = "feed-1" if i % 2 else "feed-2"

    mutator = threading.Thread(target=mutate)
    mutator.start()
    try:
        for _ in range(300):
            found = store.history_record_by_message_id(feed, message_id)
            seen.add(None if found is None else found.id)
            try:
                store.hydrate_records(window)
            except (ValueError, RuntimeError):
                pass
    finally:
        stop.set()
        mutator.join(timeout=60)
    assert seen <= {None, records[1].id}
