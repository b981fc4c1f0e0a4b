"""History records stored with their message in a native archive."""
import threading

import pytest

from tarvello_engine import _tarvello as t


@pytest.fixture
def archives(testing, tmp_path):
    def make(scope, name="a", open_=False):
        entry = testing.open_archive if open_ else testing.provision_archive
        return entry(str(tmp_path / name), str(tmp_path / (name + ".key")), scope, "openai.chat", "demo", 1,
                     t.NativeArchiveLimits())
    return make


def test_archived_round_trip_on_disk(build, archives):
    archive = archives("tenant-a")
    record = t.RuntimeHistoryRecord.create(build.history_data(message=build.message("kept in the archive")))
    stored = record.serialize_canonical(archive, "tenant-a")
    assert "kept in the archive" not in stored and "kept in the archive" in record.serialize_canonical()
    assert record.serialize_canonical(archive=None, owner_id="x") == record.serialize_canonical()

    reopened = archives("tenant-a", open_=True)
    for form in (stored, stored.encode(), bytearray(stored.encode())):
        back = t.RuntimeHistoryRecord.parse(form, reopened, bytearray(b"tenant-a"))
        assert back.id == record.id
        assert back.message.parts[0].value == "kept in the archive"
        assert (back.feed_id, back.sequence, back.trust) == (record.feed_id, record.sequence, record.trust)
    inline = t.RuntimeHistoryRecord.parse(record.serialize_canonical())
    assert inline.id == record.id


def test_archived_record_needs_its_archive_and_owner(build, archives, tmp_path):
    archive = archives("tenant-a")
    record = t.RuntimeHistoryRecord.create(build.history_data())
    stored = record.serialize_canonical(archive, "tenant-a")
    with pytest.raises(ValueError, match="only be parsed with its native archive"):
        t.RuntimeHistoryRecord.parse(stored)
    with pytest.raises(ValueError, match="belongs to another owner scope"):
        t.RuntimeHistoryRecord.parse(stored, archive, "tenant-b")
    other = archives("tenant-b", name="b")
    with pytest.raises(ValueError, match="another owner scope"):
        t.RuntimeHistoryRecord.parse(stored, other, "tenant-a")
    with pytest.raises(ValueError, match="another owner scope"):
        record.serialize_canonical(archive, "tenant-b")
    # A reference moved into another record does not load.
    twin = t.RuntimeHistoryRecord.create(build.history_data(sequence=8))
    forged = stored.replace(record.id, twin.id)
    with pytest.raises(ValueError, match="did not load"):
        t.RuntimeHistoryRecord.parse(forged, archive, "tenant-a")
    # Fields changed beside a sound reference no longer give the record's id.
    with pytest.raises(ValueError, match="does not belong to this record"):
        t.RuntimeHistoryRecord.parse(stored.replace('"sequence":7', '"sequence":8'), archive, "tenant-a")


def test_archived_forms_from_several_threads_at_once(build, archives):
    archive = archives("tenant-a")
    record = t.RuntimeHistoryRecord.create(build.history_data())
    errors = []

    def work():
        try:
            for _ in range(20):
                text = bytearray(record.serialize_canonical(archive, "tenant-a").encode())
                assert t.RuntimeHistoryRecord.parse(text, archive=archive, owner_id="tenant-a").id == record.id
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=60)
    assert not errors and not any(th.is_alive() for th in threads)


def test_parse_and_serialize_argument_forms(build):
    record = t.RuntimeHistoryRecord.create(build.history_data())
    with pytest.raises(TypeError):
        record.serialize_canonical(None)
    with pytest.raises(TypeError):
        t.RuntimeHistoryRecord.parse()
    with pytest.raises(TypeError):
        t.RuntimeHistoryRecord.parse(record.serialize_canonical(), archive=object())
    assert t.RuntimeHistoryRecord.parse(stored_bytes=record.serialize_canonical()).id == record.id
