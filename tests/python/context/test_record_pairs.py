"""The seven record pairs: create, serialize, parse; ids; field bounds."""
import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarvello_engine import _tarvello as t


def outcome_data():
    d = t.ProviderDispatchOutcomeReceiptData()
    d.dispatch_id = "dispatch-1"
    d.dispatch_receipt_id = "sha256:dispatch"
    d.state = t.ProviderDispatchState.Failed
    d.response_digest = ""
    d.error = "vendor said no"
    return d


def dispatch_data():
    d = t.ProviderDispatchReceiptData()
    d.dispatch_id = "dispatch-1"
    d.provider_binding_identity = "openai.chat/demo@1"
    d.assembly_receipt_id = "sha256:assembly"
    d.normalized_request_digest = "sha256:req"
    d.model = "gpt-test"
    return d


def pair(name, build):
    """(record class, data, further create/parse arguments, properties, a change to the data)."""
    scene = build.scene()
    if name == "history":
        def change(d):
            d.feed_id = "other-feed"
            d.message.id = "changed"
            d.source_payload = None
        return (t.RuntimeHistoryRecord, build.history_data(), (),
                ["feed_id", "sequence", "message_id", "trust", "message", "predecessor_id"], change)
    if name == "artifact":
        def change(d):
            d.content = {"other": True}
            d.priority = 99
        return (t.ContextArtifact, build.artifact_data(), (),
                ["kind", "producer_id", "source_digest", "source_feed_id", "covers_from_sequence",
                 "covers_through_sequence", "media_type", "placement", "priority", "required", "content_digest",
                 "content"], change)
    if name == "epoch":
        def change(d):
            d.artifact_ids = ["sha256:x"]
            d.guarantee_profile = t.RuntimeGuaranteeProfile.Legacy
        return (t.ContextEpoch, build.epoch_data([scene.skill]), (),
                ["run_id", "sequence", "predecessor_id", "feed_id", "raw_from_sequence", "raw_through_sequence",
                 "raw_window_digest", "artifact_ids", "guarantee_profile"], change)
    if name == "assembly":
        def change(d):
            d.estimated_input_tokens = 5000
            d.message_window_digest = "sha256:other"
        return (t.ContextAssemblyReceipt, scene.assembly_data(), (scene.epoch, [scene.skill, scene.note]),
                ["context_epoch_id", "normalized_request_digest", "message_window_digest", "artifact_ids",
                 "required_skill_artifact_ids", "raw_from_sequence", "raw_through_sequence",
                 "estimated_input_tokens", "mandatory_input_tokens"], change)
    if name == "transform":
        condensed = build.artifact(kind=t.ContextArtifactKind.DerivedContext, required=False, content="short")
        inputs, outputs = [scene.note, scene.summary], [scene.summary, condensed]

        def change(d):
            d.transformer_identity = "someone-else"
            d.preserved_required_artifact_ids = []
        return (t.ContextTransformReceipt, scene.transform_data(inputs, outputs, [scene.summary]),
                (scene.epoch, inputs, outputs),
                ["source_context_epoch_id", "transformer_identity", "input_artifact_ids", "output_artifact_ids",
                 "preserved_required_artifact_ids"], change)
    if name == "dispatch":
        def change(d):
            d.dispatch_id = "dispatch-2"
            d.model = "other"
        return (t.ProviderDispatchReceipt, dispatch_data(), (), ["dispatch_id"], change)
    if name == "outcome":
        def change(d):
            d.state = t.ProviderDispatchState.Succeeded
            d.error = ""
        return (t.ProviderDispatchOutcomeReceipt, outcome_data(), (),
                ["dispatch_id", "dispatch_receipt_id", "state", "response_digest", "error"], change)
    raise AssertionError(name)


PAIRS = ["history", "artifact", "epoch", "assembly", "transform", "dispatch", "outcome"]


def snapshot(record, props):
    def plain(value):
        if isinstance(value, t.ProviderMessage):
            return (value.id, value.role, [p.value for p in value.parts])
        return value
    return {p: plain(getattr(record, p)) for p in props} | {"id": record.id,
                                                           "text": record.serialize_canonical()}


@pytest.mark.parametrize("name", PAIRS)
@pytest.mark.parametrize("form", [str, lambda s: s.encode(), lambda s: bytearray(s.encode())],
                         ids=["str", "bytes", "bytearray"])
def test_create_serialize_parse_round_trip(build, name, form):
    Record, data, extra, props, change = pair(name, build)
    record = Record.create(data, *extra)
    before = snapshot(record, props)
    parsed = Record.parse(form(record.serialize_canonical()), *extra)
    assert type(parsed) is Record
    assert snapshot(parsed, props) == before
    # The data object was copied at create: changing it reaches neither record.
    change(data)
    assert snapshot(record, props) == before
    assert Record.create(data, *extra).id != record.id


@pytest.mark.parametrize("name", PAIRS)
def test_ids_are_the_digest_of_the_canonical_text(build, name):
    Record, data, extra, _, _ = pair(name, build)
    text = Record.create(data, *extra).serialize_canonical()
    assert build.canonical(json.loads(text)) == text
    assert Record.create(data, *extra).id == build.digest(text)


@pytest.mark.parametrize("name", PAIRS)
def test_pattern_refusals(build, name):
    Record, data, extra, _, _ = pair(name, build)
    with pytest.raises(TypeError):
        Record()
    with pytest.raises(RuntimeError) as refused:
        Record.create(None, *extra)
    assert str(refused.value) == ""
    with pytest.raises(TypeError):
        Record.create(data=data, *extra)
    with pytest.raises(TypeError):
        Record.create(dict(), *extra)
    with pytest.raises(ValueError):
        Record.parse("{}", *extra)


def test_artifact_canonical_text_follows_the_documented_form(build):
    content = {"text": "Always cite sources.", "weight": 1.5, "tags": ["a", "é"]}
    a = build.artifact(content=content)
    expected = {
        "record": "context_artifact", "version": 1, "kind": "RequiredSkill", "producer_id": "skills",
        "source_digest": "sha256:src", "source_feed_id": "feed-1", "covers_from_sequence": 1,
        "covers_through_sequence": 5, "media_type": "text/markdown", "placement": "AfterLatestUser",
        "priority": -3, "required": True, "content_digest": build.digest(build.canonical(content)),
        "content": content,
    }
    assert a.content_digest == expected["content_digest"]
    assert a.serialize_canonical() == build.canonical(expected)
    assert a.id == build.digest(build.canonical(expected))


def test_epoch_and_history_texts_follow_the_documented_form(build):
    d = build.epoch_data(predecessor_id=None, artifact_ids=["b", "a"])
    expected = {
        "record": "context_epoch", "version": 1, "run_id": "run-1", "sequence": 2, "feed_id": "feed-1",
        "raw_from_sequence": 0, "raw_through_sequence": 10, "raw_window_digest": "sha256:window",
        "artifact_ids": ["b", "a"], "guarantee_profile": "Strict",
    }
    assert t.ContextEpoch.create(d).id == build.digest(build.canonical(expected))

    h = build.history_data(source_payload=None, source_media_type=None, predecessor_id=None)
    body = json.loads(t.RuntimeHistoryRecord.create(h).serialize_canonical())
    assert {k: v for k, v in body.items() if k != "message"} == {
        "record": "runtime_history_record", "version": 1, "feed_id": "feed-1", "sequence": 7,
        "message_id": "m-1", "trust": "Developer"}


@settings(max_examples=200, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False) | st.integers(-2 ** 63, 2 ** 64 - 1)
       | st.text(max_size=8))
def test_content_is_written_as_python_writes_it(value):
    d = t.ContextArtifactData()
    d.producer_id, d.media_type, d.content = "p", "application/json", {"v": [value]}
    a = t.ContextArtifact.create(d)
    assert json.loads(a.serialize_canonical())["content"] == {"v": [value]}
    assert json.dumps({"v": [value]}, sort_keys=True, separators=(",", ":"), ensure_ascii=False) in \
        a.serialize_canonical()


@pytest.mark.parametrize("make, field, good, bad", [
    (t.RuntimeHistoryRecordData, "sequence", [0, 2 ** 64 - 1], [-1, 2 ** 64, 1.5, "1"]),
    (t.ContextArtifactData, "covers_through_sequence", [0, 2 ** 64 - 1], [-1, 2 ** 64, 1.5]),
    (t.ContextArtifactData, "priority", [-2 ** 31, 2 ** 31 - 1], [2 ** 31, -2 ** 31 - 1, 1.5]),
    (t.ContextEpochData, "raw_through_sequence", [2 ** 64 - 1], [-1, 2 ** 64]),
    (t.ContextAssemblyReceiptData, "estimated_input_tokens", [2 ** 64 - 1], [-1, 2 ** 64]),
])
def test_integer_fields_take_their_range_only(make, field, good, bad):
    d = make()
    for value in good:
        setattr(d, field, value)
        assert getattr(d, field) == value
    for value in bad:
        with pytest.raises(TypeError):
            setattr(d, field, value)
        assert getattr(d, field) == good[-1]


@pytest.mark.parametrize("record, field, value", [
    ("history", "sequence", 2 ** 64 - 1),
    ("artifact", "priority", -2 ** 31),
    ("artifact", "priority", 2 ** 31 - 1),
    ("artifact", "covers_through_sequence", 2 ** 64 - 1),
    ("epoch", "raw_through_sequence", 2 ** 64 - 1),
])
def test_integer_bounds_survive_the_round_trip(build, record, field, value):
    Record, data = {"history": (t.RuntimeHistoryRecord, build.history_data),
                    "artifact": (t.ContextArtifact, build.artifact_data),
                    "epoch": (t.ContextEpoch, build.epoch_data)}[record]
    r = Record.parse(Record.create(data(**{field: value})).serialize_canonical())
    assert getattr(r, field) == value


# Stored records are found again by these ids: a change to how any member is
# written or read shows here first.
PINNED_IDS = {
    "artifact": "sha256:540cb484cfd38b4cf9077c0e5455551bef78cb6c363cc98d9bea13a2732020f0",
    "assembly": "sha256:753e167786a2a109efdfaa99691d1b4ec4a5a78d2037bb8e5d640520a6900e53",
    "dispatch": "sha256:0aea75611c8c1eacb32b13305503bf202bdea9a1a36f07fc25f89aa17e56ca03",
    "epoch": "sha256:950552cc69702c6f94a50f772f10be4f78770b2016e830fbb900897cac74c297",
    "history": "sha256:887c725e8277d7c32393986e7567151d0128ccf0f18ba0159e278f92c328a43e",
    "outcome": "sha256:46d4c88c7cd02bfca300269bdc11d2eb786b51438bd9894ef34063b8cfbe9277",
    "transform": "sha256:76b608abe79993a6c0c53ad62219c63a81546819a3fb7df05dfe88fad65ac543",
}


@pytest.mark.parametrize("name", PAIRS)
def test_ids_stay_as_stored(build, name):
    Record, data, extra, _, _ = pair(name, build)
    record = Record.create(data, *extra)
    assert record.id == PINNED_IDS[name]
    assert Record.parse(record.serialize_canonical(), *extra).id == record.id


@pytest.mark.parametrize("name", PAIRS)
@pytest.mark.parametrize("fault", ["missing", "stray", "mistyped"])
def test_parse_refusals_name_the_member(build, name, fault):
    Record, data, extra, _, _ = pair(name, build)
    body = json.loads(Record.create(data, *extra).serialize_canonical())
    key = sorted(k for k in body if k not in ("record", "version"))[0]
    if fault == "missing":
        del body[key]
    elif fault == "stray":
        body["zz_stray"] = 1
    else:
        body[key] = [body[key]]
    with pytest.raises(ValueError) as refused:
        Record.parse(build.canonical(body), *extra)
    assert str(refused.value) == PINNED_REFUSALS[name, fault]


PINNED_REFUSALS = {
    ("artifact", "missing"):
        "context_artifact member 'content' is missing",
    ("artifact", "mistyped"):
        'context_artifact: content_digest does not match the content',
    ("artifact", "stray"):
        "context_artifact member 'zz_stray' is not a member of this record",
    ("assembly", "missing"):
        "context_assembly_receipt member 'artifact_ids' is missing",
    ("assembly", "mistyped"):
        "context_assembly_receipt member 'artifact_ids' must be a list of strings",
    ("assembly", "stray"):
        "context_assembly_receipt member 'zz_stray' is not a member of this record",
    ("dispatch", "missing"):
        "provider_dispatch_receipt member 'admitted_at_unix_ms' is missing",
    ("dispatch", "mistyped"):
        "provider_dispatch_receipt member 'admitted_at_unix_ms' must be a non-negative integer below 2^64",
    ("dispatch", "stray"):
        "provider_dispatch_receipt member 'zz_stray' is not a member of this record",
    ("epoch", "missing"):
        "context_epoch member 'artifact_ids' is missing",
    ("epoch", "mistyped"):
        "context_epoch member 'artifact_ids' must be a list of strings",
    ("epoch", "stray"):
        "context_epoch member 'zz_stray' is not a member of this record",
    ("history", "missing"):
        "runtime_history_record member 'feed_id' is missing",
    ("history", "mistyped"):
        "runtime_history_record member 'feed_id' must be a string",
    ("history", "stray"):
        "runtime_history_record member 'zz_stray' is not a member of this record",
    ("outcome", "missing"):
        "provider_dispatch_outcome_receipt member 'dispatch_id' is missing",
    ("outcome", "mistyped"):
        "provider_dispatch_outcome_receipt member 'dispatch_id' must be a string",
    ("outcome", "stray"):
        "provider_dispatch_outcome_receipt member 'zz_stray' is not a member of this record",
    ("transform", "missing"):
        "context_transform_receipt member 'input_artifact_ids' is missing",
    ("transform", "mistyped"):
        "context_transform_receipt member 'input_artifact_ids' must be a list of strings",
    ("transform", "stray"):
        "context_transform_receipt member 'zz_stray' is not a member of this record",
}
