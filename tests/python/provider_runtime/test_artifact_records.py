import pytest

from tarvello_engine import _tarvello as t


@pytest.mark.parametrize("enum, members, doc", [
    (t.ArtifactExecutionMode, ["OneShot", "Stream", "LongRunning"],
     "How a generated-artifact provider delivers its result."),
    (t.ArtifactOperationStatus, ["Queued", "Running", "Succeeded", "Failed", "Cancelled", "TimedOut"],
     "Provider-neutral lifecycle state of a generated-artifact operation."),
    (t.ArtifactEventKind, ["Progress", "Artifact", "State"],
     "Incremental event kind emitted by a streaming artifact provider."),
])
def test_enumerations(enum, members, doc):
    assert [int(getattr(enum, name)) for name in members] == list(range(len(members)))
    assert enum.__doc__.startswith(doc)
    assert not any(hasattr(t, name) for name in members if name != "Artifact")
    assert getattr(enum, members[0]) != 0


def test_artifact_defaults_and_json_copies():
    a = t.Artifact()
    assert (a.identity, a.uri, a.media_type, a.size_bytes, a.metadata) == ("", "", "", 0, {})
    b = t.Artifact(uri="s3://x")
    assert (b.identity, b.uri, b.size_bytes, b.metadata) == ("", "s3://x", 0, {})
    b.metadata = {"k": [1, 2]}
    first, second = b.metadata, b.metadata
    assert first is not second
    first["k"].append(3)
    assert b.metadata == {"k": [1, 2]} and second == {"k": [1, 2]}
    with pytest.raises(TypeError):
        b.size_bytes = -1


def test_poll_policy_bounds():
    assert (t.ArtifactPollPolicy().max_attempts, t.ArtifactPollPolicy().interval_ms) == (60, 1000)
    p = t.ArtifactPollPolicy(60, 1000)
    assert (p.max_attempts, p.interval_ms) == (60, 1000)
    for bad in (-1, 2 ** 32):
        with pytest.raises(TypeError):
            t.ArtifactPollPolicy(max_attempts=bad)
    p.interval_ms = -5  # stored unchanged
    assert p.interval_ms == -5


def test_request_defaults_poll_view_and_cancel_token():
    for r in (t.ArtifactRequest(), t.ArtifactRequest("op", {"a": 1})):
        assert r.mode == t.ArtifactExecutionMode.OneShot
        assert (r.poll.max_attempts, r.poll.interval_ms) == (60, 1000)
        assert r.cancel_token is None
    r = t.ArtifactRequest()
    r.poll.interval_ms = 5
    assert r.poll.interval_ms == 5
    view = r.poll
    del r  # the view keeps its request alive
    assert view.interval_ms == 5

    r = t.ArtifactRequest()
    policy = t.ArtifactPollPolicy(3, 7)
    r.poll = policy
    policy.max_attempts = 99
    assert r.poll.max_attempts == 3

    token = t.CancelToken()
    r.cancel_token = token
    r.cancel_token.cancel()
    assert token.is_cancelled()
    r.cancel_token = None
    assert r.cancel_token is None
    with pytest.raises(TypeError):
        r.mode = None
    with pytest.raises(TypeError):
        r.poll = None


def test_event_artifact_is_optional_copy():
    e = t.ArtifactEvent()
    assert e.artifact is None and e.kind == t.ArtifactEventKind.Progress and e.data == {}
    a = t.Artifact("id", "uri", "image/png", 3, {"m": 1})
    e.artifact = a
    a.uri = "changed"
    got = e.artifact
    assert (got.identity, got.uri, got.media_type, got.size_bytes, got.metadata) == (
        "id", "uri", "image/png", 3, {"m": 1})
    e.artifact = None
    assert e.artifact is None


def test_operation_artifacts_are_copied_and_predicates():
    op = t.ArtifactOperation()
    assert (op.status, op.artifacts, op.output) == (t.ArtifactOperationStatus.Queued, [], {})
    a, b = t.Artifact(uri="a"), t.Artifact(uri="b")
    op.artifacts = (a, b)
    a.uri = "changed"
    assert [x.uri for x in op.artifacts] == ["a", "b"]
    op.artifacts[0].uri = "not stored"
    assert op.artifacts[0].uri == "a"
    for bad in ("ab", b"ab", [a, 1]):
        with pytest.raises(TypeError):
            op.artifacts = bad
    assert (op.terminal(), op.succeeded(), op.failed()) == (False, False, False)
    op.status = t.ArtifactOperationStatus.TimedOut
    assert (op.terminal(), op.succeeded(), op.failed()) == (True, False, True)


def test_refused_json_leaves_value_unchanged():
    r = t.ArtifactRequest(input={"x": 1})
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError):
        r.input = {"bad": loop}
    assert r.input == {"x": 1}


def test_provider_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined!$"):
        t.ArtifactProvider()
