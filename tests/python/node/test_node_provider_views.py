import json

import pytest

import _tarvello_testing as testing
from tarvello_engine import _tarvello as t


def message(role, text, **extra):
    return testing.make_message(json.dumps({"role": role, "parts": [{"type": "text", "value": text}], **extra}))


def texts(messages):
    return [testing.message_to_text(m) for m in messages]


def test_provider_messages_of_a_portable_channel():
    channels = {"messages": [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "yo"}],
                "notes": [{"role": "system", "content": "be brief"}]}

    def read(state):
        typed = state.get_provider_messages()
        assert [(m.role, m.parts[0].value) for m in typed] == [
            (t.ProviderRole.User, "hi"), (t.ProviderRole.Assistant, "yo")]
        assert state.get_provider_messages("notes")[0].role == t.ProviderRole.System
        assert state.get_provider_messages(channel="missing") == []
        assert state.captured_provider_messages() is None and state.captured_provider_messages("notes") is None
        assert state.provider_outcomes() == []
        return True

    assert testing.call_with_graph_state(read, channels)


def test_captured_messages_are_returned_as_they_were_written():
    # The captured list carries what the portable form cannot: ids and native state.
    captured = [message("User", "hi", id="m1"), message("Assistant", "yo", id="m2")]

    def read(state):
        first = state.get_provider_messages()
        assert texts(first) == texts(captured) and first[0].id == "m1"
        first[0].id = "changed"
        assert state.get_provider_messages()[0].id == "m1"  # new copies on every call
        assert texts(state.captured_provider_messages("messages")) == texts(captured)
        return True

    assert testing.call_with_graph_state(read, {"messages": [{"role": "user", "content": "hi"}]},
                                         typed={"messages": captured})


def test_provider_outcomes_share_the_engine_outcomes():
    outcomes = [testing.make_outcome(json.dumps({"completion": {}})),
                testing.make_outcome(json.dumps({"failure": {"error": {"kind": "RateLimited"}}}))]
    got = testing.call_with_graph_state(lambda s: s.provider_outcomes(), outcomes=outcomes)
    assert [testing.outcome_address(o) for o in got] == [testing.outcome_address(o) for o in outcomes]
    assert all(type(o) is t.ProviderOutcome for o in got)


@pytest.mark.parametrize("value", [{"role": "user"}, "text", [{"role": "user", "content": 5}]])
def test_provider_messages_of_a_channel_that_holds_no_messages_raise(value):
    with pytest.raises(ValueError):
        testing.call_with_graph_state(lambda s: s.get_provider_messages(), {"messages": value})


def test_run_context_collectors_are_shared():
    usage, outcomes, loops = t.UsageAccumulator(), t.ProviderOutcomes(), t.ProviderLoopHistory()

    def run(inp):
        ctx = inp.ctx
        return ctx.usage, ctx.provider_outcomes, ctx.provider_loop_history

    got, _ = testing.call_with_node_input(run, usage=usage, provider_outcomes=outcomes, provider_loop_history=loops)
    assert got[0] is usage and got[1] is outcomes and got[2] is loops
    empty, _ = testing.call_with_node_input(run)
    assert empty == (None, None, None)


def test_collectors_read_from_a_context_outlive_the_call():
    kept = {}
    usage = t.UsageAccumulator()
    testing.call_with_node_input(lambda inp: kept.update(usage=inp.ctx.usage), usage=usage)
    del usage
    kept["usage"].observe(testing.make_usage(json.dumps({"input_total": {"value": 1}})))
    assert kept["usage"].snapshot().input_total.value == 1


def test_run_context_provider_observer():
    def observer(event):
        pass

    cfg = t.RunConfig()
    cfg.on_provider_event = observer
    read = lambda inp: inp.ctx.on_provider_event  # noqa: E731
    assert testing.call_with_node_input(read, config=cfg)[0] is observer
    assert testing.call_with_node_input(read)[0] is None
    native = testing.call_with_node_input(read, native_observer=True)[0]
    assert callable(native) and native is not observer
    assert testing.call_with_node_input(lambda inp: inp.ctx.native_history_archive)[0] is None
