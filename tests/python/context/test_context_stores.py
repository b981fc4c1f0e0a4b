"""Context stores: one behaviour table over the in-memory and SQLite stores, and the binding's edges."""
import pathlib

import pytest

from tarvello_engine import _tarvello as t

A = t.ContextStoreAppendResult
P = t.ContextArtifactPutResult


@pytest.fixture(params=["memory", "sqlite"])
def store(request, tmp_path):
    if request.param == "memory":
        return t.InMemoryContextStore()
    return t.SQLiteContextStore(str(tmp_path / "context.db"))


def record(build, sequence, predecessor=None, message_id=None, feed="feed-1", text=None):
    return t.RuntimeHistoryRecord.create(build.history_data(
        feed_id=feed, sequence=sequence, predecessor_id=predecessor,
        message_id=message_id or f"m-{sequence}", message=build.message(text or f"turn {sequence}")))


def chain(build, count, feed="feed-1"):
    records, previous = [], None
    for sequence in range(1, count + 1):
        records.append(record(build, sequence, previous, feed=feed))
        previous = records[-1].id
    return records


FEED = ("tenant", "feed-1")


def appended(store, build, count):
    feed = t.ContextStoreFeed(*FEED)
    records = chain(build, count)
    for r in records:
        assert store.append_history(feed, r, None) == A.Appended
    return feed, records


# Each case: appends two records, then tries one more append; expected result.
APPENDS = [
    ("next record", lambda b, rs: (record(b, 3, rs[1].id), None), A.Appended),
    ("next record, head expected", lambda b, rs: (record(b, 3, rs[1].id), rs[1].id), A.Appended),
    ("same record again", lambda b, rs: (rs[1], None), A.AlreadyPresent),
    ("same record, stale head", lambda b, rs: (rs[1], rs[0].id), A.AlreadyPresent),
    ("another record at a held position", lambda b, rs: (record(b, 2, rs[0].id, "m-x"), None), A.Conflict),
    ("gap", lambda b, rs: (record(b, 4, rs[1].id), None), A.Conflict),
    ("wrong predecessor", lambda b, rs: (record(b, 3, rs[0].id), None), A.Conflict),
    ("no predecessor", lambda b, rs: (record(b, 3, None), None), A.Conflict),
    ("duplicate message id", lambda b, rs: (record(b, 3, rs[1].id, "m-1"), None), A.Conflict),
    ("stale expected head", lambda b, rs: (record(b, 3, rs[1].id), rs[0].id), A.Conflict),
    ("sequence zero", lambda b, rs: (record(b, 0, None), None), A.Conflict),
    ("largest sequence", lambda b, rs: (record(b, 2**64 - 1, rs[1].id), None), A.Conflict),
]


@pytest.mark.parametrize("case,make,expected", APPENDS, ids=[c[0] for c in APPENDS])
def test_append_results(store, build, case, make, expected):
    feed, records = appended(store, build, 2)
    new, expected_head = make(build, records)
    assert store.append_history(feed, new, expected_head) == expected
    head = store.history_head(feed)
    if expected == A.Appended:
        assert (head.sequence, head.record_id) == (3, new.id)
    else:
        assert (head.sequence, head.record_id) == (2, records[1].id)


def test_head_lookup_and_feeds_kept_apart(store, build):
    empty = store.history_head(t.ContextStoreFeed("tenant", "none"))
    assert (empty.sequence, empty.record_id) == (0, None)
    assert store.append_history(t.ContextStoreFeed("tenant", "feed-1"), record(build, 1), "sha256:any") == A.Conflict
    feed, records = appended(store, build, 3)
    # The same chain under another owner is another feed.
    other = t.ContextStoreFeed("tenant-2", "feed-1")
    assert store.history_head(other).sequence == 0
    assert store.append_history(other, records[0], None) == A.Appended

    found = store.history_record_by_message_id(feed, "m-2")
    assert found.id == records[1].id and found.message.parts[0].value == "turn 2"
    assert store.history_record_by_message_id(feed=feed, message_id=b"m-3").id == records[2].id
    assert store.history_record_by_message_id(feed, "m-9") is None
    assert store.history_record_by_message_id(other, "m-2") is None


def test_append_refuses_a_record_of_another_feed(store, build):
    with pytest.raises(ValueError, match="belongs to feed"):
        store.append_history(t.ContextStoreFeed("tenant", "feed-2"), record(build, 1), None)


@pytest.mark.parametrize("owner", [b"\xff", bytearray(b"tenant-\xc3"), b"\xed\xa0\x80"])
def test_append_refuses_an_owner_id_that_is_not_utf8(store, build, owner):
    feed = t.ContextStoreFeed(owner, "feed-1")
    with pytest.raises(ValueError, match="owner id is not UTF-8"):
        store.append_history(feed, record(build, 1), None)
    assert store.history_head(feed).sequence == 0


def test_snapshot_and_hydrate(store, build):
    feed, records = appended(store, build, 4)
    window = store.snapshot_history(feed, 2, 3)
    assert (window.owner_id, window.feed_id, window.from_sequence, window.through_sequence) == ("tenant", "feed-1", 2, 3)
    assert window.digest.startswith("sha256:") and window.artifact_uri == "context-history:tenant/feed-1/2-3"
    assert [r.id for r in store.hydrate_records(window)] == [records[1].id, records[2].id]
    assert store.hydrate_records(range=window)[0].message.parts[0].value == "turn 2"
    assert store.hydrate_history(window) == "[" + ",".join(r.serialize_canonical() for r in records[1:3]) + "]"
    # The same window snapshotted again names the same content.
    assert store.snapshot_history(feed, 2, 3).digest == window.digest
    assert store.snapshot_history(feed, 1, 3).digest != window.digest


@pytest.mark.parametrize("bounds", [(0, 1), (2, 1), (1, 5), (5, 5), (1, 2**64 - 1)])
def test_snapshot_outside_the_history_is_refused(store, build, bounds):
    feed, _ = appended(store, build, 4)
    with pytest.raises(ValueError, match="not within the feed's history"):
        store.snapshot_history(feed, *bounds)


@pytest.mark.parametrize("field,value", [("digest", "sha256:" + "0" * 64), ("owner_id", "tenant-2"),
                                         ("through_sequence", 2)])
def test_hydrate_refuses_a_range_that_does_not_match(store, build, field, value):
    feed, records = appended(store, build, 3)
    for r in records:
        store.append_history(t.ContextStoreFeed("tenant-2", "feed-1"), r, None)
    window = store.snapshot_history(feed, 1, 3)
    setattr(window, field, value)
    window.artifact_uri = f"context-history:{window.owner_id}/feed-1/1-{window.through_sequence}"
    for hydrate in (store.hydrate_records, store.hydrate_history):
        with pytest.raises(RuntimeError, match="no longer matches its snapshot digest"):
            hydrate(window)


def test_hydrate_refuses_a_uri_of_another_window(store, build):
    feed, _ = appended(store, build, 2)
    window = store.snapshot_history(feed, 1, 2)
    window.artifact_uri = "context-history:tenant/feed-1/1-1"
    with pytest.raises(ValueError, match="URI"):
        store.hydrate_records(window)


def test_artifacts(store, build):
    skill, note = build.artifact(), build.artifact(content="note")
    assert store.put_artifact("tenant", skill) == P.Stored
    assert store.put_artifact("tenant", skill) == P.AlreadyPresent
    assert store.put_artifact(b"tenant", note) == P.Stored
    assert store.get_artifact("tenant", skill.id).serialize_canonical() == skill.serialize_canonical()
    assert store.get_artifact("tenant", note.id).content == "note"
    assert store.get_artifact("tenant-2", skill.id) is None
    assert store.get_artifact("tenant", "sha256:none") is None
    assert store.put_artifact("tenant-2", skill) == P.Stored


# --- the binding's edges


def test_addressing_records():
    assert (t.ContextStoreFeed().owner_id, t.ContextStoreFeed().feed_id) == ("", "")
    by_name, by_position = t.ContextStoreFeed(feed_id="f", owner_id="o"), t.ContextStoreFeed("o", "f")
    assert (by_name.owner_id, by_name.feed_id) == (by_position.owner_id, by_position.feed_id) == ("o", "f")
    head = t.ContextStoreHead()
    assert (head.sequence, head.record_id) == (0, None)
    r = t.ContextHistoryRange()
    assert (r.owner_id, r.feed_id, r.from_sequence, r.through_sequence, r.digest, r.artifact_uri) == ("", "", 0, 0, "", "")
    r.through_sequence = 2**64 - 1
    with pytest.raises(TypeError):
        r.from_sequence = -1
    assert r.from_sequence == 0


def test_class_tree(tmp_path):
    sqlite_store = t.SQLiteContextStore(str(tmp_path / "c.db"))
    assert isinstance(sqlite_store, t.DurableContextStore) and isinstance(sqlite_store, t.ContextStore)
    assert not isinstance(t.InMemoryContextStore(), t.DurableContextStore)
    for abstract in (t.ContextStore, t.DurableContextStore):
        with pytest.raises(TypeError):
            abstract()
    assert t.InMemoryContextStore.hydrate_records is t.ContextStore.hydrate_records
    assert t.InMemoryContextStore.history_record_by_message_id is t.ContextStore.history_record_by_message_id
    assert "append_history" in vars(t.InMemoryContextStore)


@pytest.mark.parametrize("call", [
    lambda s, f: s.history_head(feed=f),
    lambda s, f: s.snapshot_history(f, -1, 2),
    lambda s, f: s.snapshot_history(f, 1.0, 2),
    lambda s, f: s.append_history(f, "not a record", None),
    lambda s, f: s.get_artifact("tenant", 5),
])
def test_arguments_that_do_not_convert(store, call):
    with pytest.raises(TypeError):
        call(store, t.ContextStoreFeed("o", "f"))


@pytest.mark.parametrize("call", [
    lambda s, b: s.history_head(None),
    lambda s, b: s.append_history(t.ContextStoreFeed("o", "feed-1"), None, None),
    lambda s, b: s.hydrate_records(None),
    lambda s, b: s.history_record_by_message_id(None, "m"),
    lambda s, b: s.put_artifact("o", None),
])
def test_none_for_a_record_is_an_empty_runtime_error(store, build, call):
    with pytest.raises(RuntimeError) as raised:
        call(store, build)
    assert str(raised.value) == ""


def test_sqlite_store_arguments(tmp_path):
    with pytest.raises(TypeError):
        t.SQLiteContextStore(pathlib.Path(tmp_path / "c.db"))
    t.SQLiteContextStore(database_path=str(tmp_path / "c.db"), archive=None)
    t.SQLiteContextStore(str(tmp_path / "c.db").encode())
    with pytest.raises(RuntimeError, match="cannot open SQLite database"):
        t.SQLiteContextStore(str(tmp_path / "missing" / "c.db"))
