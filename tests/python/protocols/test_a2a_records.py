"""The a2a submodule's records: defaults, view and copy rules, refused
assignments, reprs, and the client's argument checks that need no agent."""

import gc
import math
import sys

import pytest

from tarvello_engine import _tarvello

a2a = _tarvello.a2a


def test_submodule():
    assert a2a.__name__ == "tarvello_engine._tarvello.a2a"
    assert sys.modules[a2a.__name__] is a2a
    assert a2a.__doc__ == "Native A2A JSON-RPC discovery, tasks and streaming over HTTP."
    assert issubclass(a2a.A2ARpcError, RuntimeError)
    assert a2a.A2ARpcError.__module__ == a2a.__name__
    assert getattr(_tarvello, "Artifact", None) is not a2a.Artifact
    assert a2a.Part.__doc__ == "Text, file or data fragment; media_type is a 1.0 field."
    assert a2a.Task.__doc__ == "Native task result with status, artifacts and full message history."
    assert a2a.AgentCard.__doc__ == "Discovery observation; client caches its independent native copy."
    assert a2a.StreamEvent.__doc__ == "Owned native SSE event snapshot."
    assert ("None until the first card-selected RPC or successful probe; forced discovery resets selection."
            in a2a.A2AClient.wire_dialect.__doc__)


@pytest.mark.parametrize("enum, names", [
    (a2a.TaskState, ["Submitted", "Working", "InputRequired", "Completed", "Canceled", "Failed", "Rejected",
                     "AuthRequired", "Unknown"]),
    (a2a.Role, ["User", "Agent"]),
    (a2a.WireDialect, ["V0_3", "V1_0"]),
    (a2a.StreamEvent.Type, ["StatusUpdate", "ArtifactUpdate", "Task"]),
])
def test_enumerations(enum, names):
    assert [int(getattr(enum, n)) for n in names] == list(range(len(names)))
    assert [enum(i) for i in range(len(names))] == [getattr(enum, n) for n in names]
    assert not any(hasattr(a2a, n) for n in names if n != "Task")


@pytest.mark.parametrize("cls, expected", [
    (a2a.Part, dict(kind="", text="", media_type="", file=None, data=None, metadata=None)),
    (a2a.Message, dict(message_id="", role=a2a.Role.User, parts=[], task_id="", context_id="",
                       reference_task_ids=[], extensions=[], metadata=None)),
    (a2a.Artifact, dict(artifact_id="", name=None, description=None, parts=[], metadata=None)),
    (a2a.TaskStatus, dict(state=a2a.TaskState.Submitted, timestamp=None, message=None)),
    (a2a.Task, dict(id="", context_id="", state=a2a.TaskState.Submitted, history=[], artifacts=[], metadata=None)),
    (a2a.MessageSendConfiguration, dict(accepted_output_modes=[], blocking=None, history_length=None)),
    (a2a.MessageSendParams, dict(configuration=None, metadata=None)),
    (a2a.AgentInterface, dict(url="", protocol_binding="", protocol_version="", tenant="")),
    (a2a.AgentCard, dict(name="", description="", url="", version="", protocol_version="",
                         preferred_transport="JSONRPC", default_input_modes=[], default_output_modes=[],
                         streaming=False, push_notifications=False, extended_card=False,
                         supports_authenticated_extended=False, supported_interfaces=[], skills=[], raw=None)),
])
def test_fresh_records(cls, expected):
    record = cls()
    assert {name: getattr(record, name) for name in expected} == expected


def test_text_part_and_params_message():
    part = a2a.Part.text_part("hi")
    assert (part.kind, part.text) == ("text", "hi")
    params = a2a.MessageSendParams()
    assert params.message.role == a2a.Role.User and params.message.parts == []


def _message_with_part():
    m = a2a.Message()
    m.parts = [a2a.Part.text_part("orig")]
    return m


def _status_with_message():
    s = a2a.TaskStatus()
    m = a2a.Message()
    m.message_id = "m1"
    s.message = m
    return s


def _params_with_config():
    p = a2a.MessageSendParams()
    p.configuration = a2a.MessageSendConfiguration()
    return p


def _task_with_metadata():
    t = a2a.Task()
    t.metadata = {"a": [1]}
    return t


def _write_then_change(owner, name, value, change):
    setattr(owner, name, value)
    change(value)


# (case, owner factory, action through what was read or written, what the owner shows afterwards)
VIEW_AND_COPY = [
    ("list read is a new list", a2a.Message, lambda m: m.parts.append(a2a.Part()), lambda m: m.parts == []),
    ("list elements are copies", _message_with_part, lambda m: setattr(m.parts[0], "text", "x"),
     lambda m: m.parts[0].text == "orig"),
    ("list write copies elements", a2a.Message,
     lambda m: _write_then_change(m, "parts", [a2a.Part.text_part("orig")], lambda v: setattr(v[0], "text", "x")),
     lambda m: m.parts[0].text == "orig"),
    ("text list read is a copy", a2a.MessageSendConfiguration, lambda c: c.accepted_output_modes.append("x"),
     lambda c: c.accepted_output_modes == []),
    ("two list reads are distinct", _task_with_metadata, lambda t: None, lambda t: t.history is not t.history),
    ("json read is a copy", _task_with_metadata, lambda t: t.metadata["a"].append(2),
     lambda t: t.metadata == {"a": [1]}),
    ("json write is a copy", a2a.Task, lambda t: _write_then_change(t, "metadata", {"a": [1]}, lambda v: v.clear()),
     lambda t: t.metadata == {"a": [1]}),
    ("optional record read is a copy", _status_with_message, lambda s: setattr(s.message, "message_id", "x"),
     lambda s: s.message.message_id == "m1"),
    ("optional record write is a copy", a2a.TaskStatus,
     lambda s: _write_then_change(s, "message", _message_with_part(), lambda v: setattr(v, "message_id", "x")),
     lambda s: s.message.message_id == ""),
    ("optional record cleared by None", _status_with_message, lambda s: setattr(s, "message", None),
     lambda s: s.message is None),
    ("configuration read is a copy", _params_with_config, lambda p: setattr(p.configuration, "blocking", True),
     lambda p: p.configuration.blocking is None),
    ("status read is a view", a2a.Task, lambda t: setattr(t.status, "state", a2a.TaskState.Completed),
     lambda t: t.state == a2a.TaskState.Completed),
    ("params message read is a view", a2a.MessageSendParams, lambda p: setattr(p.message, "message_id", "v"),
     lambda p: p.message.message_id == "v"),
    ("view parts write reaches the owner", a2a.MessageSendParams,
     lambda p: setattr(p.message, "parts", [a2a.Part.text_part("hi")]), lambda p: p.message.parts[0].text == "hi"),
    ("record write is a copy", a2a.Task,
     lambda t: _write_then_change(t, "status", a2a.TaskStatus(), lambda v: setattr(v, "state", a2a.TaskState.Failed)),
     lambda t: t.state == a2a.TaskState.Submitted),
    ("empty id makes it absent", a2a.Message, lambda m: (setattr(m, "task_id", "t1"), setattr(m, "task_id", "")),
     lambda m: m.task_id == ""),
    ("empty name stays present", a2a.Artifact, lambda a: setattr(a, "name", ""), lambda a: a.name == ""),
    ("card interfaces are copies", a2a.AgentCard, lambda c: c.supported_interfaces.append(a2a.AgentInterface()),
     lambda c: c.supported_interfaces == []),
]


@pytest.mark.parametrize("case, make, act, holds", VIEW_AND_COPY, ids=[c[0] for c in VIEW_AND_COPY])
def test_view_and_copy_rules(case, make, act, holds):
    owner = make()
    act(owner)
    assert holds(owner)


def test_view_keeps_its_owner_alive_and_follows_it():
    task = a2a.Task()
    status = task.status
    task.status = _status_with_message()
    assert status.message.message_id == "m1"  # the view shows the later write
    del task
    gc.collect()
    status.state = a2a.TaskState.Working
    assert status.state == a2a.TaskState.Working


@pytest.mark.parametrize("cls, name, value", [
    (a2a.Part, "kind", 1),
    (a2a.Message, "parts", "abc"),
    (a2a.Message, "parts", [a2a.Part(), 1]),
    (a2a.Message, "extensions", "abc"),
    (a2a.Message, "role", 1),
    (a2a.MessageSendConfiguration, "history_length", 2 ** 31),
    (a2a.MessageSendConfiguration, "history_length", -2 ** 31 - 1),
    (a2a.MessageSendConfiguration, "history_length", 1.5),
    (a2a.MessageSendConfiguration, "accepted_output_modes", "text/plain"),
    (a2a.MessageSendParams, "configuration", 1),
    (a2a.MessageSendParams, "message", a2a.Part()),
])
def test_wrong_types_are_refused_and_change_nothing(cls, name, value):
    def shown(v):
        return (v.role, v.parts) if isinstance(v, a2a.Message) else v

    record = cls()
    before = repr(shown(getattr(record, name)))
    with pytest.raises(TypeError):
        setattr(record, name, value)
    assert repr(shown(getattr(record, name))) == before


@pytest.mark.parametrize("value", [2147483647, -2147483648, None])
def test_history_length_range(value):
    config = a2a.MessageSendConfiguration()
    config.history_length = value
    assert config.history_length == value


@pytest.mark.parametrize("obj, name", [(a2a.Task(), "state"), (a2a.AgentCard(), "name"), (a2a.AgentCard(), "raw"),
                                       (a2a.A2AClient("http://127.0.0.1:9"), "base_url")])
def test_read_only_members(obj, name):
    with pytest.raises(AttributeError):
        setattr(obj, name, getattr(obj, name))


@pytest.mark.parametrize("cls", [a2a.StreamEvent, a2a.TaskStatusUpdateEvent, a2a.TaskArtifactUpdateEvent])
def test_event_classes_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def _part(kind, text):
    p = a2a.Part()
    p.kind, p.text = kind, text
    return p


@pytest.mark.parametrize("record, expected", [
    (a2a.Part(), "<a2a.Part kind=>"),
    (_part("text", "hello"), '<a2a.Part kind=text text="hello">'),
    (_part("text", "a" * 40), '<a2a.Part kind=text text="%s">' % ("a" * 40)),
    (_part("text", "a" * 41), '<a2a.Part kind=text text="%s...">' % ("a" * 40)),
    (_part("data", "secret"), "<a2a.Part kind=data>"),
    # Byte 40 falls inside the two-byte "é": the cut moves back before it.
    (_part("text", "a" * 39 + "\u00e9zz"), '<a2a.Part kind=text text="%s...">' % ("a" * 39)),
    # A four-byte character straddling the cut.
    (_part("text", "b" * 38 + "\U0001F600" + "c"), '<a2a.Part kind=text text="%s...">' % ("b" * 38)),
    (_part('te"xt', "x"), '<a2a.Part kind=te"xt>'),
    (a2a.Task(), "<a2a.Task id= state=submitted>"),
    (a2a.AgentCard(), "<a2a.AgentCard name= url= skills=[0]>"),
])
def test_reprs(record, expected):
    assert repr(record) == expected


def test_task_repr_names_the_state():
    task = a2a.Task()
    task.id = "t-1"
    task.status.state = a2a.TaskState.InputRequired
    assert repr(task) == "<a2a.Task id=t-1 state=input-required>"


# --- the client's own checks, before any exchange

@pytest.fixture
def client():
    # Nothing listens there; every case below fails before connecting.
    return a2a.A2AClient("http://127.0.0.1:9")


def test_fresh_client(client):
    assert client.wire_dialect() is None
    assert client.base_url == client.base_url == "http://127.0.0.1:9"


@pytest.mark.parametrize("url", ["ftp://127.0.0.1/", "127.0.0.1:80", "http://bad host/", ""])
def test_base_url_must_be_http(url):
    with pytest.raises(ValueError, match="absolute http or https URL"):
        a2a.A2AClient(url)


@pytest.mark.parametrize("seconds", [30, 30.0, 2.9, -0.5, -2.9, 0, 2147483647.0, -2147483648.0])
def test_set_timeout_accepts(client, seconds):
    client.set_timeout(seconds)


@pytest.mark.parametrize("seconds", [2147483648.0, 2147483647.5, -2147483648.5, math.nan, math.inf, -math.inf])
def test_set_timeout_range(client, seconds):
    with pytest.raises(ValueError, match="^seconds must fit the whole-second timeout range$"):
        client.set_timeout(seconds)


@pytest.mark.parametrize("seconds", ["30", None, 10 ** 400])
def test_set_timeout_types(client, seconds):
    with pytest.raises(TypeError):
        client.set_timeout(seconds)


@pytest.mark.parametrize("header", ["Bearer s3cret\r\nX-Evil: 1", "Bearer s3cret\n", "Bearer s3cret\0"])
def test_authorization_header_refuses_line_breaks(client, header):
    with pytest.raises(ValueError, match="CR, LF or NUL") as info:
        client.set_authorization_header(header)
    assert "s3cret" not in str(info.value)


@pytest.mark.parametrize("on_event", [None, 1, "callback"])
def test_stream_callback_must_be_callable(client, on_event):
    with pytest.raises(TypeError):
        client.send_message_stream("hi", on_event)
    with pytest.raises(TypeError):
        client.send_message_stream(a2a.MessageSendParams(), on_event)


@pytest.mark.parametrize("args, error", [
    (("t", 2 ** 31), TypeError),
    (("t", 2.0), TypeError),
    (("t", -1), ValueError),
])
def test_get_task_history_length(client, args, error):
    with pytest.raises(error):
        client.get_task(*args)
