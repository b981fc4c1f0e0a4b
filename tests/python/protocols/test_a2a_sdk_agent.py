"""The A2A client against an agent built on the official A2A Python SDK, in
each wire dialect the SDK serves (tests/peers/a2a_sdk_agent.py)."""

import threading

import pytest

from tarvello_engine import _tarvello

a2a = _tarvello.a2a
T = a2a.StreamEvent.Type
DIALECT = {"1.0": a2a.WireDialect.V1_0, "0.3": a2a.WireDialect.V0_3}


@pytest.fixture
def client(sdk_agent):
    c = a2a.A2AClient(sdk_agent.base_url)
    c.set_timeout(20)
    return c


def texts(parts):
    return [p.text for p in parts]


def test_fetch_agent_card(client, sdk_agent):
    card = client.fetch_agent_card()
    assert (card.name, card.description, card.version) == ("echo agent", "Echoes what it is told", "1.2.3")
    assert card.streaming and not card.push_notifications
    assert card.skills == ["echo"]
    assert card.default_input_modes == card.default_output_modes == ["text/plain"]
    assert card.raw["name"] == "echo agent"
    assert card.url == sdk_agent.base_url + "/"
    assert ("JSONRPC", sdk_agent.dialect) in [(i.protocol_binding, i.protocol_version)
                                              for i in card.supported_interfaces]
    assert repr(card) == "<a2a.AgentCard name=echo agent url=%s skills=[1]>" % card.url
    # Discovery alone selects no dialect; the cached card is an independent copy.
    assert client.wire_dialect() is None
    assert client.fetch_agent_card(force=None).raw == card.raw


def test_send_message_and_get_task(client, sdk_agent):
    task = client.send_message("hello there")
    assert client.wire_dialect() == DIALECT[sdk_agent.dialect]
    assert task.state == a2a.TaskState.Completed and task.id and task.context_id
    assert [(a.artifact_id, a.name, texts(a.parts)) for a in task.artifacts] == [("echo", "echo", ["echo: hello there"])]
    assert task.status.message.role == a2a.Role.Agent and texts(task.status.message.parts) == ["done"]
    assert texts(task.history[0].parts) == ["hello there"] and task.history[0].role == a2a.Role.User
    again = client.get_task(task.id)
    assert (again.id, again.context_id, again.state) == (task.id, task.context_id, a2a.TaskState.Completed)
    assert texts(again.artifacts[0].parts) == ["echo: hello there"]
    follow = client.send_message("same context", context_id=task.context_id)
    assert follow.context_id == task.context_id and follow.id != task.id


def test_send_message_with_params(client):
    params = a2a.MessageSendParams()
    params.message.parts = [a2a.Part.text_part("with params")]
    params.message.metadata = {"origin": "test"}
    config = a2a.MessageSendConfiguration()
    config.accepted_output_modes = ["text/plain"]
    config.blocking = True
    config.history_length = 5
    params.configuration = config
    task = client.send_message(params)
    assert task.state == a2a.TaskState.Completed
    assert texts(task.artifacts[0].parts) == ["echo: with params"]
    assert params.message.message_id == ""  # the caller's record is left as it was


def test_message_reply_becomes_a_completed_task(client):
    task = client.send_message("direct please")
    assert task.state == a2a.TaskState.Completed
    assert texts(task.status.message.parts) == ["direct reply: direct please"]
    assert task.status.message.role == a2a.Role.Agent
    assert task.context_id == task.status.message.context_id != ""


def test_streamed_message_reply(client):
    events = []
    task = client.send_message_stream("direct in a stream", events.append)
    assert texts(events[0].task.status.message.parts) == texts(task.status.message.parts) == [
        "direct reply: direct in a stream"]


def test_cancel_task(client):
    params = a2a.MessageSendParams()
    params.message.parts = [a2a.Part.text_part("wait for cancel")]
    config = a2a.MessageSendConfiguration()
    config.blocking = False
    params.configuration = config
    task = client.send_message(params)
    assert task.state in (a2a.TaskState.Submitted, a2a.TaskState.Working)
    assert client.cancel_task(task.id).state == a2a.TaskState.Canceled
    assert client.get_task(task.id).state == a2a.TaskState.Canceled


def test_stream_events_and_snapshots(client):
    events = []
    task = client.send_message_stream("stream me", events.append)
    assert [e.type for e in events] == [T.Task, T.StatusUpdate, T.ArtifactUpdate, T.StatusUpdate]
    assert [e.is_final() for e in events] == [False, False, False, True]
    # The kept snapshots still read as they did during the stream.
    first, working, artifact, final = events
    assert first.task.id == task.id and first.status_update is None and first.artifact_update is None
    assert working.status_update.status.state == a2a.TaskState.Working and not working.status_update.final
    assert texts(working.status_update.status.message.parts) == ["working on it"]
    update = artifact.artifact_update
    assert (update.task_id, update.context_id) == (task.id, task.context_id)
    assert texts(update.artifact.parts) == ["echo: stream me"] and update.last_chunk
    assert final.status_update.final and final.status_update.status.state == a2a.TaskState.Completed
    # Reads are fresh copies: changing one leaves the event as it was.
    a, b = working.status_update, working.status_update
    assert a is not b
    status = a.status
    status.state = a2a.TaskState.Failed
    assert a.status.state == b.status.state == a2a.TaskState.Working
    # The returned task is assembled from the events.
    assert task.state == a2a.TaskState.Completed
    assert texts(task.artifacts[0].parts) == ["echo: stream me"]


# The SDK flags an input-required update as not final in 0.3; a 1.0 update has
# no flag, and an interrupted state reads as final.
@pytest.mark.parametrize("text, expected", [
    ("stream me", [(T.Task, False), (T.StatusUpdate, False), (T.ArtifactUpdate, False), (T.StatusUpdate, True)]),
    ("ask me", [(T.Task, False), (T.StatusUpdate, False), (T.StatusUpdate, "1.0")]),
    ("direct reply", [(T.Task, True)]),
])
def test_is_final_per_event(client, sdk_agent, text, expected):
    events = []
    task = client.send_message_stream(text, events.append)
    expected = [(t, final == sdk_agent.dialect if isinstance(final, str) else final) for t, final in expected]
    assert [(e.type, e.is_final()) for e in events] == expected
    if text == "ask me":
        assert task.state == a2a.TaskState.InputRequired


def test_stream_with_params_and_early_stop(client):
    params = a2a.MessageSendParams()
    params.message.parts = [a2a.Part.text_part("stop early")]
    seen = []

    def first_only(event):
        seen.append(event.type)
        return True

    task = client.send_message_stream(params, first_only)
    assert seen == [T.Task] and task.state == a2a.TaskState.Submitted


def test_callback_exception_leaves_the_stream_as_itself(client):
    def boom(event):
        raise KeyError("from the callback")

    with pytest.raises(KeyError, match="from the callback"):
        client.send_message_stream("explode", boom)
    assert client.send_message("still usable").state == a2a.TaskState.Completed


def test_rpc_error_carries_its_code(client):
    with pytest.raises(a2a.A2ARpcError) as info:
        client.get_task("no-such-task")
    assert info.value.code == -32001 and "Task not found" in str(info.value)
    try:
        client.cancel_task("no-such-task")
    except RuntimeError as error:  # A2ARpcError is a RuntimeError
        assert type(error) is a2a.A2ARpcError and error.code == -32001
    else:
        pytest.fail("cancel_task of an unknown task did not raise")


def test_concurrent_calls_share_one_client(client):
    results, errors = [], []

    def send(i):
        try:
            results.append(client.send_message("thread %d" % i).state)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=send, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert errors == [] and results == [a2a.TaskState.Completed] * 4


def test_authorization_header(sdk_agent_with_token):
    client = a2a.A2AClient(sdk_agent_with_token.base_url)
    client.set_timeout(20)
    client.set_authorization_header("Bearer wrong-token")
    with pytest.raises(RuntimeError, match="401") as info:
        client.fetch_agent_card()
    assert "wrong-token" not in str(info.value)
    client.set_authorization_header("Bearer s3cret-token")
    assert client.send_message("let me in").state == a2a.TaskState.Completed
