import threading
import weakref

import pytest

import _tarvello_testing as testing
from tarvello_engine import _tarvello as t

CW = t.ChannelWrite


def test_node_result_defaults():
    r = t.NodeResult()
    assert len(r.writes) == 0 and r.command is None and len(r.sends) == 0


def test_node_result_copies_its_inputs():
    a, b = CW("a", 1), CW("b", 2)
    r = t.NodeResult([a, b])
    a.channel = "changed"
    assert [w.channel for w in r.writes] == ["a", "b"]
    r.writes.append(CW("c", 3))
    assert len(r.writes) == 3


def test_node_result_command_is_a_copy():
    r = t.NodeResult(command=t.Command("next"))
    cmd = r.command
    cmd.goto_node = "elsewhere"
    assert r.command.goto_node == "next"
    r.command = cmd
    assert r.command.goto_node == "elsewhere"
    r.command = None
    assert r.command is None
    r.command = None


@pytest.mark.parametrize("bad", [5, "next", CW("a", 1)])
def test_node_result_command_must_be_a_command(bad):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        t.NodeResult(command=bad)
    r = t.NodeResult()
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        r.command = bad


def test_cancel_token():
    token = t.CancelToken()
    assert not token.is_cancelled()
    token.cancel()
    token.cancel()
    assert token.is_cancelled()


def test_cancel_from_many_threads():
    token = t.CancelToken()
    threads = [threading.Thread(target=token.cancel) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert token.is_cancelled()


def test_graph_state_reads():
    channels = {"messages": [{"role": "user", "content": "hi"}], "count": 3}

    def read(state):
        assert state.get("count") == 3 and state.get("missing") is None
        first = state.get("messages")
        first.append("x")
        assert len(state.get("messages")) == 1
        msgs = state.get_messages()
        assert isinstance(msgs, t.ChatMessageList) and msgs[0].content == "hi"
        assert state.channel_names() == ["messages", "count"]
        assert state.channel_version("count") == 1 and state.global_version() == 2
        return state.serialize()

    snapshot = testing.call_with_graph_state(read, channels)
    assert snapshot["channels"] == channels and snapshot["global_version"] == 2


class _Channel(str):
    pass


# Every way of calling GraphState.get: the usual one (a str by position) and
# the ones the binding's argument rules decide (a keyword, bytes, a subclass of
# str, the wrong number or type of arguments, a str that is no UTF-8).
@pytest.mark.parametrize("call, expected", [
    (lambda s: s.get("count"), 3),
    (lambda s: s.get("missing"), None),
    (lambda s: s.get(channel="count"), 3),
    (lambda s: s.get(b"count"), 3),
    (lambda s: s.get(_Channel("count")), 3),
    (lambda s: t.GraphState.get(s, "count"), 3),
    (lambda s: s.get(5), TypeError),
    (lambda s: s.get(), TypeError),
    (lambda s: s.get("count", "count"), TypeError),
    (lambda s: s.get(name="count"), TypeError),
    (lambda s: s.get("\udc80"), TypeError),
])
def test_graph_state_get_arguments(call, expected):
    def read(state):
        if expected is TypeError:
            with pytest.raises(TypeError, match=r"^get\(\): incompatible function arguments"):
                call(state)
            return None
        return call(state)

    assert testing.call_with_graph_state(read, {"count": 3}) == (None if expected is TypeError else expected)


def test_node_input_parts_are_fresh_read_only_views():
    def run(inp):
        state, ctx = inp.state, inp.ctx
        assert state is not inp.state and ctx is not inp.ctx
        assert type(state) is t.GraphState and type(ctx) is t.RunContext
        assert state.get("a") == 1 and ctx.step == 2
        for name in ("state", "ctx"):
            with pytest.raises(AttributeError, match="can't set attribute"):
                setattr(inp, name, None)
        with pytest.raises(TypeError, match="incompatible function arguments"):
            t.NodeInput.state.fget(5)
        # A view someone took a weak reference to is freed the general way.
        ref = weakref.ref(state)
        del state
        assert ref() is None
        return True

    assert testing.call_with_node_input(run, {"a": 1}, step=2)[0]
    assert t.NodeInput.state.__doc__.startswith("Read-only ``GraphState``")
    assert t.GraphState.get.__doc__.startswith("get(self: ")


KEPT_STATE_USES = [
    lambda s: s.get("count"),
    lambda s: s.get_messages(),
    lambda s: s.get_provider_messages(),
    lambda s: s.captured_provider_messages(),
    lambda s: s.provider_outcomes(),
    lambda s: s.serialize(),
    lambda s: s.channel_names(),
    lambda s: s.channel_version("count"),
    lambda s: s.global_version(),
]


@pytest.mark.parametrize("use", KEPT_STATE_USES)
def test_kept_graph_state_raises_after_its_call(use):
    kept = []
    testing.call_with_graph_state(kept.append, {"count": 1})
    with pytest.raises(RuntimeError, match="^GraphState is only valid during the call that received it"):
        use(kept[0])


def test_kept_node_input_and_its_parts_raise_after_the_call():
    kept = {}

    def run(inp):
        kept.update(input=inp, state=inp.state, ctx=inp.ctx, cb=inp.stream_cb)
        inp.stream_cb(t.GraphEvent())

    _, events = testing.call_with_node_input(run, {"a": 1}, streaming=True)
    assert len(events) == 1
    for name, use in [
        ("NodeInput", lambda: kept["input"].state),
        ("GraphState", lambda: kept["state"].get("a")),
        ("RunContext", lambda: kept["ctx"].step),
        ("stream_cb", lambda: kept["cb"](t.GraphEvent())),
    ]:
        with pytest.raises(RuntimeError, match=f"^{name} is only valid during the call"):
            use()


def test_run_context_fields():
    token, store = t.CancelToken(), t.InMemoryStore()

    def run(inp):
        ctx = inp.ctx
        return dict(
            token=ctx.cancel_token, step=ctx.step, thread=ctx.thread_id, run=ctx.run_id, trace=ctx.trace_id,
            budget=ctx.model_token_budget, budget_token=ctx.budget_cancel_token, has_deadline=ctx.has_deadline,
            remaining=ctx.deadline_remaining_ms, mode=ctx.stream_mode, store=ctx.store, resume=ctx.resume_value,
            cb=inp.stream_cb,
        )

    got, _ = testing.call_with_node_input(
        run, step=4, thread_id="th", run_id="r1", trace_id="tr", store=store, cancel_token=token, stream_mode=3
    )
    assert got["token"] is token and got["store"] is store
    assert (got["step"], got["thread"], got["run"], got["trace"]) == (4, "th", "r1", "tr")
    assert got["budget"] == 0 and got["budget_token"] is None
    assert got["has_deadline"] is False and got["remaining"] is None
    assert got["mode"] == 3 and type(got["mode"]) is int
    assert got["resume"] is None and got["cb"] is None


@pytest.mark.parametrize("offset_ms, expected", [(-1000, 0), (3_600_000, range(3_590_000, 3_600_001))])
def test_run_context_deadline(offset_ms, expected):
    def run(inp):
        return inp.ctx.has_deadline, inp.ctx.deadline_remaining_ms

    (has, remaining), _ = testing.call_with_node_input(run, deadline_offset_ms=offset_ms)
    assert has and remaining in (expected if isinstance(expected, range) else [expected])


@pytest.mark.parametrize("value, has, expected", [(None, False, None), (0, True, 0), (None, True, None),
                                                   ({"ok": False}, True, {"ok": False})])
def test_run_context_resume_value(value, has, expected):
    got, _ = testing.call_with_node_input(lambda inp: inp.ctx.resume_value, resume_value=value,
                                          has_resume_value=has)
    assert got == expected


def test_run_context_store_keeps_python_subclass():
    class MyStore(t.Store):
        def get(self, ns, key):
            return None

    store = MyStore()
    got, _ = testing.call_with_node_input(lambda inp: inp.ctx.store, store=store)
    assert got is store


def test_stream_cb_calls_the_sink():
    def run(inp):
        a, b = inp.stream_cb, inp.stream_cb
        assert a is not b
        ev = t.GraphEvent()
        ev.type, ev.node_name, ev.data = t.GraphEvent.Type.LLM_TOKEN, "n", {"token": "x"}
        assert a(ev) is None
        b(ev)
        with pytest.raises(TypeError):
            a(5)
        with pytest.raises(RuntimeError) as raised:  # None for a bound class: the empty reference-cast error
            a(None)
        assert str(raised.value) == ""

    _, events = testing.call_with_node_input(run, streaming=True)
    assert events == [(2, "n", {"token": "x"})] * 2
