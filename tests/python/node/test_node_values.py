import pytest

from tarvello_engine import _tarvello as t

CW = t.ChannelWrite


@pytest.mark.parametrize(
    "write, text",
    [
        (CW("messages", [], CW.OVERWRITE), "<ChannelWrite channel=messages mode=OVERWRITE>"),
        (CW("messages", []), "<ChannelWrite channel=messages>"),
        (CW("", 1), "<ChannelWrite channel=>"),
        (CW("a b\n'q'", {"secret": 1}), "<ChannelWrite channel=a b\n'q'>"),
    ],
)
def test_channel_write_repr(write, text):
    assert repr(write) == text


def test_channel_write_values_are_copies():
    w = CW("c", None)
    assert w.value is None and w.mode == CW.Mode.REDUCE
    w.value = {"a": [1]}
    first, second = w.value, w.value
    assert first == second == {"a": [1]} and first is not second
    first["a"].append(2)
    assert w.value == {"a": [1]}


def test_channel_write_mode_is_exported_and_live():
    assert CW.REDUCE is CW.Mode.REDUCE and CW.OVERWRITE is CW.Mode.OVERWRITE
    assert CW.Mode.__doc__.startswith("What a write means for the channel's current value.")
    w = CW("c", 1)
    mode = w.mode
    assert mode == CW.REDUCE and mode is not CW.REDUCE
    w.mode = CW.OVERWRITE
    assert mode == CW.OVERWRITE  # the earlier read shows the new value
    with pytest.raises(TypeError):
        w.mode = 1
    with pytest.raises(TypeError):
        CW("c", 1, 1)
    with pytest.raises(TypeError):
        CW(5, 1)


def test_send_defaults_and_input():
    s = t.Send("worker")
    assert s.target_node == "worker" and s.input == {}
    s.input = [1, "x"]
    assert s.input == [1, "x"]
    assert t.Send("w", {"k": 1}).input == {"k": 1}


def test_command_updates():
    assert len(t.Command("next").updates) == 0
    cmd = t.Command("next", [CW("a", 1)])
    assert [w.channel for w in cmd.updates] == ["a"]
    with pytest.raises(TypeError):
        t.Command("next", (CW("a", 1),))
    cmd.updates.append(CW("b", 2))  # a live view of the command's list
    assert [w.channel for w in cmd.updates] == ["a", "b"]
    cmd.updates = [CW("z", 0)]
    assert [w.channel for w in cmd.updates] == ["z"]
    cmd.goto_node = "other"
    assert cmd.goto_node == "other"


def test_stream_mode_or_and():
    SM = t.StreamMode
    both = SM.EVENTS | SM.TOKENS
    assert isinstance(both, SM) and int(both) == 3
    assert both not in SM.__members__.values()
    assert SM.ALL & SM.DEBUG == SM.DEBUG
    assert int(SM.ALL) == 255 and int(SM.DEBUG) == 16
    assert (SM.EVENTS & SM.TOKENS) == SM(0)
    assert SM.EVENTS < SM.TOKENS
    with pytest.raises(TypeError):
        SM.EVENTS | 2
    with pytest.raises(TypeError):
        SM.EVENTS & 2
    with pytest.raises(TypeError, match="Expected an enumeration of matching type!"):
        SM.EVENTS < 2
    with pytest.raises(TypeError):
        2 | SM.EVENTS
    assert not hasattr(t, "EVENTS")


def test_graph_event():
    e = t.GraphEvent()
    assert e.type == t.GraphEvent.Type.NODE_START and e.node_name == "" and e.data is None
    e.type = t.GraphEvent.Type.LLM_TOKEN
    e.data = {"token": "hi"}
    assert int(e.type) == 2 and e.data == {"token": "hi"}
    assert [int(v) for v in t.GraphEvent.Type.__members__.values()] == list(range(6))


def test_entry_and_exit_node_names():
    assert t.START_NODE == "__start__" and t.END_NODE == "__end__"


def test_node_context():
    ctx = t.NodeContext()
    assert ctx.model == "" and ctx.instructions == "" and ctx.extra_config == {}
    assert t.NodeContext(extra_config=None).extra_config is None
    assert t.NodeContext(extra_config=[1, 2]).extra_config == [1, 2]
    ctx = t.NodeContext(model="m", instructions="be brief", extra_config={"k": 1})
    first = ctx.extra_config
    first["k"] = 2
    assert ctx.extra_config == {"k": 1} and ctx.extra_config is not ctx.extra_config
    ctx._pytools = ["x"]  # instances take attributes of their own
    assert ctx._pytools == ["x"]
    with pytest.raises(TypeError):
        t.NodeContext(model=1)
