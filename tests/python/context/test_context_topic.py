"""The context topic: registration order, enumerations, the budget exception,
data-class fields, and what create and parse refuse."""
import json
import pickle

import pytest

from tarvello_engine import _tarvello as t

ENUMS = [
    ("RuntimeTrustClass", ["UntrustedInput", "ModelOutput", "ToolOutput", "Developer", "HostPolicy"]),
    ("ContextArtifactKind", ["RawHistory", "DerivedContext", "RequiredSkill", "HookOutput", "HardConstraint"]),
    ("ContextPlacement", ["BeforeLatestUser", "AfterLatestUser"]),
    ("RuntimeGuaranteeProfile", ["Legacy", "Recorded", "Strict"]),
    ("ContextStoreAppendResult", ["Appended", "AlreadyPresent", "Conflict"]),
    ("ContextArtifactPutResult", ["Stored", "AlreadyPresent", "Conflict"]),
    ("ProviderDispatchReceiptPutResult", ["Stored", "AlreadyPresent", "Conflict"]),
    ("ProviderDispatchOutcomePutResult", ["Stored", "AlreadyPresent", "Conflict", "MissingDispatch"]),
    ("ProviderDispatchState", ["Unavailable", "Missing", "AdmittedPending", "Succeeded", "Failed",
                               "ReconciliationRequired"]),
]

REGISTERED = [name for name, _ in ENUMS] + [
    "RuntimeHistoryRecordData", "RuntimeHistoryRecord", "ContextArtifactData", "ContextArtifact",
    "ContextEpochData", "ContextEpoch", "ContextAssemblyReceiptData", "ContextAssemblyReceipt",
    "RuntimeContextRequirements", "ContextTransformReceiptData", "ContextTransformReceipt",
    "validate_context_transform_receipt", "ContextBudgetBlocked", "ProviderDispatchReceiptData",
    "ProviderDispatchReceipt", "ProviderDispatchOutcomeReceiptData", "ProviderDispatchOutcomeReceipt",
    "RuntimeInterpositionController",
]


def test_items_register_in_order():
    names = list(vars(t))
    assert [n for n in names if n in REGISTERED] == REGISTERED
    assert names.index("HookRuntime") < names.index("RuntimeTrustClass")


@pytest.mark.parametrize("name, members", ENUMS, ids=[n for n, _ in ENUMS])
def test_enumerations_are_plain_and_strict(name, members):
    E = getattr(t, name)
    assert list(E.__members__) == members
    for number, member in enumerate(members):
        value = getattr(E, member)
        assert int(value) == value.value == value.__index__() == number
        assert E(number) == value and value != number
        assert str(value) == f"{name}.{member}" and repr(value) == f"<{name}.{member}: {number}>"
        assert pickle.loads(pickle.dumps(value)) == value
        assert not hasattr(t, member) or member in REGISTERED
    with pytest.raises(TypeError):
        E.__members__[members[0]] | E.__members__[members[-1]]


def test_trust_members_stay_on_their_class():
    assert int(t.RuntimeTrustClass.Developer) == 3
    assert not (t.RuntimeTrustClass.Developer == 3)
    assert not hasattr(t, "Developer")
    assert t.ProviderDispatchState(0) == t.ProviderDispatchState.Unavailable
    assert not hasattr(t.ProviderDispatchReceiptPutResult, "MissingDispatch")


def test_budget_blocked_reaches_python_as_its_own_class(testing):
    assert issubclass(t.ContextBudgetBlocked, Exception)
    assert not issubclass(t.ContextBudgetBlocked, RuntimeError)
    assert t.ContextBudgetBlocked.__module__ == t.__name__
    with pytest.raises(t.ContextBudgetBlocked) as blocked:
        testing.throw_context_budget_blocked("mandatory context needs 900 tokens, 500 allowed")
    assert blocked.value.args == ("mandatory context needs 900 tokens, 500 allowed",)


@pytest.mark.parametrize("make, defaults", [
    (t.RuntimeHistoryRecordData, dict(feed_id="", sequence=0, message_id="", trust=t.RuntimeTrustClass.UntrustedInput,
                                      source_payload=None, source_media_type=None, predecessor_id=None)),
    (t.ContextArtifactData, dict(kind=t.ContextArtifactKind.DerivedContext, producer_id="", covers_from_sequence=0,
                                 placement=t.ContextPlacement.BeforeLatestUser, priority=0, required=False,
                                 content=None)),
    (t.ContextEpochData, dict(run_id="", sequence=0, predecessor_id=None, artifact_ids=[],
                              guarantee_profile=t.RuntimeGuaranteeProfile.Recorded)),
    (t.ContextAssemblyReceiptData, dict(context_epoch_id="", artifact_ids=[], required_skill_artifact_ids=[],
                                        estimated_input_tokens=0, mandatory_input_tokens=0)),
    (t.RuntimeContextRequirements, dict(required_artifact_ids=[], required_skill_artifact_ids=[])),
    (t.ContextTransformReceiptData, dict(transformer_identity="", preserved_required_artifact_ids=[])),
    (t.ProviderDispatchReceiptData, dict(dispatch_id="", provider_binding_identity="", assembly_receipt_id="",
                                         normalized_request_digest="", model="")),
    (t.ProviderDispatchOutcomeReceiptData, dict(state=t.ProviderDispatchState.ReconciliationRequired, error="")),
])
def test_data_defaults(make, defaults):
    d = make()
    assert {k: getattr(d, k) for k in defaults} == defaults


def test_history_data_fields(build):
    d = t.RuntimeHistoryRecordData()
    assert (d.message.role, d.message.id, len(d.message.parts)) == (t.ProviderRole.Assistant, "", 0)
    view = d.message
    view.id = "through-the-view"
    assert d.message.id == "through-the-view"
    for payload in (0, "", [], {"a": {"b": 1}}):
        d.source_payload = payload
        assert d.source_payload == payload
    d.source_payload = None
    assert d.source_payload is None
    d.source_payload = {"x": 1}
    with pytest.raises(RuntimeError):  # the JSON crossing's own refusal
        d.source_payload = "\ud800"
    assert d.source_payload == {"x": 1}
    trust = d.trust
    d.trust = t.RuntimeTrustClass.HostPolicy
    assert trust == t.RuntimeTrustClass.HostPolicy  # a view of the field
    with pytest.raises(TypeError):
        d.trust = 4
    with pytest.raises(TypeError):
        d.message = "text"
    record = t.RuntimeHistoryRecord.create(build.history_data())
    assert record.message is not record.message
    for missing in ("source_payload", "source_media_type"):
        with pytest.raises(AttributeError):
            getattr(record, missing)


def test_list_and_json_fields_cross_by_copy(build):
    d = t.ContextEpochData()
    d.artifact_ids.append("lost")
    assert d.artifact_ids == []
    d.artifact_ids = ("a", b"b")
    assert d.artifact_ids == ["a", "b"]
    for bad in ("ab", [1]):
        with pytest.raises(TypeError):
            d.artifact_ids = bad
    a = t.ContextArtifactData()
    a.content = {"nested": {"list": [1, 2]}}
    first, second = a.content, a.content
    first["nested"]["list"].append(3)
    assert first is not second and second == a.content == {"nested": {"list": [1, 2]}}
    assert t.ProviderDispatchReceiptData().model == "" and not hasattr(
        t.ProviderDispatchReceipt.create(_dispatch()), "model")


def _dispatch(**fields):
    d = t.ProviderDispatchReceiptData()
    d.dispatch_id, d.provider_binding_identity = "d-1", "binding"
    d.assembly_receipt_id, d.normalized_request_digest, d.model = "sha256:a", "sha256:r", "model-x"
    for k, v in fields.items():
        setattr(d, k, v)
    return d


def test_dispatch_model_reaches_the_canonical_text_only():
    r = t.ProviderDispatchReceipt.create(_dispatch())
    assert json.loads(r.serialize_canonical())["model"] == "model-x"
    assert t.ProviderDispatchReceipt.create(_dispatch(model="other")).id != r.id


# --- what create refuses --------------------------------------------------

OUT_OF_RANGE = [
    ("history", "trust", t.RuntimeTrustClass(200)),
    ("artifact", "kind", t.ContextArtifactKind(5)),
    ("artifact", "placement", t.ContextPlacement(2)),
    ("epoch", "guarantee_profile", t.RuntimeGuaranteeProfile(3)),
    ("outcome", "state", t.ProviderDispatchState(6)),
]


def _make(build, record, **fields):
    if record == "history":
        return t.RuntimeHistoryRecord.create(build.history_data(**fields))
    if record == "artifact":
        return t.ContextArtifact.create(build.artifact_data(**fields))
    if record == "epoch":
        return t.ContextEpoch.create(build.epoch_data(**fields))
    if record == "dispatch":
        return t.ProviderDispatchReceipt.create(_dispatch(**fields))
    d = t.ProviderDispatchOutcomeReceiptData()
    d.dispatch_id, d.dispatch_receipt_id = "d-1", "sha256:d"
    for k, v in fields.items():
        setattr(d, k, v)
    return t.ProviderDispatchOutcomeReceipt.create(d)


@pytest.mark.parametrize("record, field, value", OUT_OF_RANGE)
def test_out_of_range_enumeration_never_makes_a_record(build, record, field, value):
    with pytest.raises(ValueError, match="out of range"):
        _make(build, record, **{field: value})


@pytest.mark.parametrize("record, field", [
    ("history", "feed_id"), ("history", "source_media_type"), ("artifact", "producer_id"),
    ("artifact", "source_digest"), ("epoch", "raw_window_digest"), ("dispatch", "model"),
    ("outcome", "response_digest"),
])
def test_text_that_is_not_utf8_never_makes_a_record(build, record, field):
    with pytest.raises(ValueError, match="not valid UTF-8"):
        _make(build, record, **{field: b"caf\xe9"})


def test_non_utf8_message_text_is_refused(build):
    d = build.history_data()
    d.message.id = b"\xff"
    with pytest.raises(ValueError):
        t.RuntimeHistoryRecord.create(d)
    with pytest.raises(UnicodeDecodeError):
        d.message.id


@pytest.mark.parametrize("record, fields, message", [
    ("history", dict(feed_id=""), "feed_id is required"),
    ("history", dict(message_id=""), "message_id is required"),
    ("history", dict(predecessor_id=""), "predecessor_id must not be empty"),
    ("artifact", dict(covers_from_sequence=6), "covers_from_sequence 6 is after"),
    ("artifact", dict(media_type=""), "media_type is required"),
    ("epoch", dict(raw_from_sequence=11), "raw_from_sequence 11 is after"),
    ("epoch", dict(artifact_ids=["a", "a"]), "names a twice"),
    ("epoch", dict(run_id=""), "run_id is required"),
    ("dispatch", dict(assembly_receipt_id=""), "assembly_receipt_id is required"),
    ("outcome", dict(state=t.ProviderDispatchState.Failed), "needs its error"),
    ("outcome", dict(state=t.ProviderDispatchState.Succeeded, error="x"), "carries no error"),
])
def test_create_refuses_unsound_data(build, record, fields, message):
    with pytest.raises(ValueError, match=message):
        _make(build, record, **fields)


def _edit(text, change):
    body = json.loads(text)
    change(body)
    return json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


@pytest.mark.parametrize("text_of", [
    lambda text: text + " ",
    lambda text: text.replace(",", ", ", 1),
    lambda text: json.dumps(json.loads(text), separators=(",", ":")),  # members out of order
    lambda text: _edit(text, lambda b: b.update(version=2)),
    lambda text: _edit(text, lambda b: b.update(record="context_epoch")),
    lambda text: _edit(text, lambda b: b.update(extra=1)),
    lambda text: _edit(text, lambda b: b.pop("priority")),
    lambda text: _edit(text, lambda b: b.update(kind="Unknown")),
    lambda text: _edit(text, lambda b: b.update(kind=2)),
    lambda text: _edit(text, lambda b: b.update(priority=2 ** 31)),
    lambda text: _edit(text, lambda b: b.update(covers_from_sequence=-1)),
    lambda text: _edit(text, lambda b: b.update(required=1)),
    lambda text: _edit(text, lambda b: b.update(content="tampered")),
    lambda text: text.encode()[:-2] + b"\xff}",
    "not json",
])
def test_parse_is_strict(build, text_of):
    text = build.artifact().serialize_canonical()
    bad = text_of(text) if callable(text_of) else text_of
    with pytest.raises(ValueError):
        t.ContextArtifact.parse(bad)
