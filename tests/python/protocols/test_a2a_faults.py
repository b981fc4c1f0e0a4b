"""The A2A client against the standard-library agent of
tests/peers/a2a_fault_agent.py: the 0.3 dialect chosen from a card or by
probing, what goes on the wire, where the authorization header goes, and the
faults (error codes, malformed, oversized, deep, slow and endless replies,
replies to another request, echoed secrets) in both dialects."""

import itertools

import pytest

from tarvello_engine import _tarvello

a2a = _tarvello.a2a
T = a2a.StreamEvent.Type
_ids = itertools.count()


@pytest.fixture
def client_at(fault_agent):
    """A client whose base URL starts with the given mode; each gets a path of its own."""

    def make(mode, timeout=10):
        client = a2a.A2AClient("%s/%s/c%d" % (fault_agent.base_url, mode, next(_ids)))
        client.set_timeout(timeout)
        return client

    return make


def requests_under(agent, path):
    return [r for r in agent.requests() if r[0].startswith(path)]


def texts(parts):
    return [p.text for p in parts]


def test_card_selects_the_03_dialect(client_at, fault_agent):
    client = client_at("v03")
    card = client.fetch_agent_card()
    rpc_url = fault_agent.base_url + "/v03/"
    assert (card.name, card.url, card.protocol_version, card.preferred_transport) == (
        "fault agent", rpc_url, "0.3.0", "JSONRPC")
    assert card.skills == ["a", "b", "c"] and repr(card) == "<a2a.AgentCard name=fault agent url=%s skills=[3]>" % rpc_url
    assert [(i.url, i.protocol_binding, i.protocol_version) for i in card.supported_interfaces] == [
        (rpc_url, "JSONRPC", "0.3.0")]
    assert client.wire_dialect() is None
    assert client.send_message("plain").id == "t-plain"
    assert client.wire_dialect() == a2a.WireDialect.V0_3
    # A forced discovery resets the selection; the next call makes it again.
    client.fetch_agent_card(force=True)
    assert client.wire_dialect() is None
    client.get_task("t1")
    assert client.wire_dialect() == a2a.WireDialect.V0_3


def test_probe_without_card(client_at, fault_agent):
    client = client_at("nocard")
    with pytest.raises(RuntimeError, match="serves no agent card"):
        client.fetch_agent_card()
    assert client.send_message("plain").id == "t-plain"
    assert client.wire_dialect() == a2a.WireDialect.V0_3
    path = client.base_url[len(fault_agent.base_url):]
    posts = [(r[1], r[3]) for r in requests_under(fault_agent, path) if r[1] != "GET"]
    assert posts == [("SendMessage", "1.0"), ("message/send", "0.3")]


def test_authorization_stays_on_the_base_origin(client_at, fault_agent):
    client = client_at("elsewhere")
    client.set_authorization_header("Bearer s3cret")
    assert client.send_message("plain").id == "t-plain"
    path = client.base_url[len(fault_agent.base_url):]
    assert [r[2] for r in requests_under(fault_agent, path)] == ["Bearer s3cret"]  # the card, same origin
    remote = requests_under(fault_agent, "/remote/")
    assert remote and all(r[2] is None for r in remote)

    same = client_at("v03")
    same.set_authorization_header("Bearer s3cret")
    same.get_task("t2")
    assert requests_under(fault_agent, "/v03/")[-1][1:3] == ["tasks/get", "Bearer s3cret"]


DIALECTS = pytest.mark.parametrize("dialect", ["v03", "v10"])


@DIALECTS
@pytest.mark.parametrize("code", [-32001, -32601, -1, -2147483648, 42])
def test_rpc_error_codes(client_at, dialect, code):
    client = client_at(dialect)
    with pytest.raises(a2a.A2ARpcError) as info:
        client.get_task("error:%d" % code)
    assert info.value.code == code and "scripted failure" in str(info.value)
    assert isinstance(info.value, RuntimeError)


FAULTS = [
    ("code out of range", "get", "error:big", 10, "malformed JSON-RPC error"),
    ("oversized body", "send", "huge", 10, "exceeds"),
    ("deep nesting", "send", "deep", 10, "deeper than 128"),
    ("HTTP error", "send", "http500", 10, "HTTP 500"),
    ("slow reply", "send", "slow", 1, "deadline|no data moved"),
    ("garbage event", "stream", "garbage", 10, "not valid JSON"),
    ("idle stream", "stream", "idle", 1, "no event for 1 s"),
    ("endless stream", "stream", "flood", 10, "exceeds"),
    ("reply to another request", "get", "wrong-id", 10, "id is not the request's"),
    ("reply without jsonrpc", "get", "no-jsonrpc", 10, "no \"jsonrpc\""),
    ("NUL after the reply", "get", "nul", 10, "NUL"),
]


@DIALECTS
@pytest.mark.parametrize("case, call, arg, timeout, message", FAULTS, ids=[f[0] for f in FAULTS])
def test_faults_raise_runtime_error(client_at, dialect, case, call, arg, timeout, message):
    client = client_at(dialect, timeout)
    client.set_authorization_header("Bearer s3cret-value")
    run = {"get": lambda: client.get_task(arg), "send": lambda: client.send_message(arg),
           "stream": lambda: client.send_message_stream(arg, lambda event: None)}[call]
    with pytest.raises(RuntimeError, match=message) as info:
        run()
    assert not isinstance(info.value, a2a.A2ARpcError)
    assert "s3cret" not in str(info.value)
    assert client.send_message("plain").id == "t-plain"  # the client is still usable


@pytest.mark.parametrize("call", ["send", "stream"])
@pytest.mark.parametrize("body", ["json", "text", "empty"])
@pytest.mark.parametrize("status", [401, 403, 429, 500])
def test_an_http_error_status_is_named_whatever_the_body(client_at, status, body, call):
    client = client_at("v03")
    text = "status:%d:%s" % (status, body)
    run = {"send": lambda: client.send_message(text),
           "stream": lambda: client.send_message_stream(text, lambda event: None)}[call]
    with pytest.raises(RuntimeError) as info:
        run()
    message = str(info.value)
    assert message.startswith("A2A agent answered message/") and "with HTTP %d" % status in message, message
    assert ("token refused" in message) is (body != "empty")
    assert not isinstance(info.value, a2a.A2ARpcError)


@pytest.mark.parametrize("status", [401, 500])
def test_a_json_rpc_error_with_an_http_status_keeps_its_code_and_names_the_status(client_at, status):
    with pytest.raises(a2a.A2ARpcError) as info:
        client_at("v03").send_message("status:%d:rpc" % status)
    assert info.value.code == -32001
    assert str(info.value) == "A2A agent answered message/send with HTTP %d: A2A agent error -32001: token refused" % (
        status)


@DIALECTS
def test_error_event_ends_the_stream(client_at, dialect):
    events = []
    with pytest.raises(a2a.A2ARpcError, match="stream broke") as info:
        client_at(dialect).send_message_stream("error-event", events.append)
    assert info.value.code == -32603 and [e.type for e in events] == [T.Task]


@DIALECTS
def test_echoed_secrets_are_redacted(client_at, fault_agent, dialect, capfd):
    canary = "canary-7d1f0c9e"
    client = a2a.A2AClient("%s/%s/c%d?token=%s-url" % (fault_agent.base_url, dialect, next(_ids), canary))
    client.set_timeout(10)
    client.set_authorization_header("Bearer " + canary)
    with pytest.raises(a2a.A2ARpcError) as info:
        client.get_task("echo-auth")
    assert info.value.code == -32001 and "refused" in str(info.value)
    shown = str(info.value) + repr(info.value) + repr(info.value.args) + "".join(capfd.readouterr())
    assert canary not in shown and "[redacted]" in str(info.value)


def test_unreachable_agent_error_hides_the_header():
    client = a2a.A2AClient("http://127.0.0.1:9/")
    client.set_timeout(5)
    client.set_authorization_header("Bearer s3cret-value")
    with pytest.raises(RuntimeError) as info:
        client.send_message("hi")
    assert "s3cret" not in str(info.value)


@pytest.mark.parametrize("timeout", [0, -5])
def test_non_positive_timeout_still_waits_a_bounded_while(client_at, timeout):
    # Falls back to the default timeout: long enough for a reply after 3 s.
    assert client_at("v03", timeout).send_message("slow").id == "t-slow"


def test_params_on_the_wire(client_at):
    params = a2a.MessageSendParams()
    message = params.message
    message.message_id, message.task_id, message.context_id = "m-1", "t9", "c9"
    data, file = a2a.Part(), a2a.Part()
    data.kind, data.data = "data", {"k": 1}
    file.kind, file.file = "file", {"uri": "http://example.invalid/f", "mimeType": "text/plain"}
    message.parts = [a2a.Part.text_part("echo"), data, file]
    message.reference_task_ids, message.extensions, message.metadata = ["r1"], ["e1"], {"m": 1}
    config = a2a.MessageSendConfiguration()
    config.accepted_output_modes, config.blocking, config.history_length = ["text/plain"], False, 3
    params.configuration = config
    params.metadata = {"p": True}
    sent = client_at("v03").send_message(params).metadata
    assert sent == {
        "message": {"kind": "message", "messageId": "m-1", "role": "user",
                    "parts": [{"kind": "text", "text": "echo"}, {"kind": "data", "data": {"k": 1}},
                              {"kind": "file", "file": {"uri": "http://example.invalid/f", "mimeType": "text/plain"}}],
                    "taskId": "t9", "contextId": "c9", "referenceTaskIds": ["r1"], "extensions": ["e1"],
                    "metadata": {"m": 1}},
        "configuration": {"acceptedOutputModes": ["text/plain"], "historyLength": 3, "blocking": False},
        "metadata": {"p": True}}


def test_text_send_fills_a_message_id(client_at):
    sent = client_at("v03").send_message("echo", task_id="t7").metadata["message"]
    assert len(sent["messageId"]) == 36 and sent["taskId"] == "t7" and "contextId" not in sent


@pytest.mark.parametrize("history_length, sent", [(0, None), (2, 2)])
def test_history_length_on_the_wire(client_at, history_length, sent):
    assert client_at("v03").get_task("t5", history_length).metadata == {"historyLength": sent}


def test_negative_history_length_in_params(client_at):
    params = a2a.MessageSendParams()
    params.message.parts = [a2a.Part.text_part("plain")]
    config = a2a.MessageSendConfiguration()
    config.history_length = -1
    params.configuration = config
    with pytest.raises(ValueError, match="must not be negative"):
        client_at("v03").send_message(params)


def test_part_kind_is_checked(client_at):
    params = a2a.MessageSendParams()
    params.message.parts = [a2a.Part()]
    with pytest.raises(ValueError, match="kind"):
        client_at("v03").send_message(params)


def test_message_reply(client_at):
    task = client_at("v03").send_message("direct")
    assert (task.id, task.context_id, task.state) == ("", "c9", a2a.TaskState.Completed)
    assert texts(task.status.message.parts) == ["hello back"] and task.status.message.role == a2a.Role.Agent
    assert len(task.history) == 1


def test_cancel_task(client_at):
    assert client_at("v03").cancel_task("t3").state == a2a.TaskState.Canceled


def test_stream_in_03(client_at):
    events = []
    task = client_at("v03").send_message_stream("plain", events.append)
    assert [(e.type, e.is_final()) for e in events] == [
        (T.Task, False), (T.StatusUpdate, False), (T.ArtifactUpdate, False), (T.StatusUpdate, True)]
    assert events[1].status_update.status.timestamp == "2026-01-01T00:00:00Z"
    assert (task.id, task.state) == ("t-stream", a2a.TaskState.Completed)
    assert [(a.artifact_id, a.name, texts(a.parts)) for a in task.artifacts] == [("a1", "answer", ["part one"])]


@DIALECTS
def test_stream_that_ends_without_a_final_event(client_at, dialect):
    events = []
    task = client_at(dialect).send_message_stream("nofinal", events.append)
    assert len(events) == 2 and task.state == a2a.TaskState.Working


@DIALECTS
def test_stream_keeps_updates_of_another_task_out_of_its_own(client_at, dialect):
    events = []
    task = client_at(dialect).send_message_stream("crosstalk", events.append)
    # The other task's updates reach the callback, its final one included,
    # and the stream goes on to the caller's task's own end.
    assert [(e.type, e.is_final()) for e in events] == [
        (T.Task, False), (T.StatusUpdate, False), (T.ArtifactUpdate, False), (T.StatusUpdate, True),
        (T.ArtifactUpdate, False), (T.StatusUpdate, True)]
    assert (task.id, task.state) == ("t-stream", a2a.TaskState.Completed)
    assert [(a.artifact_id, texts(a.parts)) for a in task.artifacts] == [("a1", ["part one"])]


@pytest.mark.parametrize("state, final", [
    ("submitted", False), ("working", False), ("input-required", True), ("completed", True),
    ("unknown", True), ("auth-required", True), ("TASK_STATE_CANCELED", True),
])
def test_is_final_of_task_events(client_at, state, final):
    events = []
    client_at("v03").send_message_stream("state:" + state, events.append)
    assert [(e.type, e.is_final()) for e in events] == [(T.Task, final)]


@pytest.mark.parametrize("verdict, seen", [(None, 4), (False, 4), (0, 4), (0.0, 4), (True, 1), (1, 1)])
def test_callback_verdict(client_at, verdict, seen):
    events = []

    def on_event(event):
        events.append(event)
        return verdict

    client_at("v03").send_message_stream("plain", on_event)
    assert len(events) == seen


@pytest.mark.parametrize("verdict", [[1], "yes", {"a": 1}])
def test_callback_verdict_that_is_not_a_bool(client_at, verdict):
    with pytest.raises(RuntimeError):
        client_at("v03").send_message_stream("plain", lambda event: verdict)


def test_a_message_the_agent_read_is_not_sent_again(client_at, fault_agent):
    # The agent reads the message on the connection the card's request left
    # open, then closes it without a reply: it may have acted, so the call
    # fails rather than send the message a second time.
    def sends():
        return [r[1] for r in requests_under(fault_agent, "/v03/")].count("message/send")

    client = client_at("v03")
    client.fetch_agent_card()
    before = sends()
    with pytest.raises(RuntimeError) as info:
        client.send_message("drop")
    assert sends() == before + 1
    assert "not sent again" in str(info.value)
