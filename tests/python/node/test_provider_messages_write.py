import gc
import json

import pytest

import _tarvello_testing as testing
from tarvello_engine import _tarvello as t

CW = t.ChannelWrite


def message(role="Assistant", *parts):
    return testing.make_message(json.dumps({"role": role, "parts": list(parts)}))


def text(value):
    return {"type": "text", "value": value}


def typed_texts(write):
    typed = testing.write_typed_messages(write)
    return None if typed is None else [testing.message_to_text(m) for m in typed[1]]


RICH = [
    message("User", text("hi"), {"type": "image", "mime": "image/png", "data": "AAAA"}),
    message("Assistant", {"type": "thinking", "text": "hmm"}, text("calling"),
            {"type": "tool_call", "id": "c1", "name": "lookup", "kind": "ClientExecuted", "input": {"q": 1}}),
    message("Tool", {"type": "tool_result", "tool_use_id": "c1", "content": "ok", "is_error": False,
                     "host": {"name": "lookup", "status": "succeeded", "retryable": False,
                              "effect_uncertain": True}}),
]

RICH_JSON = [
    {"role": "user", "content": "hi", "image_urls": ["data:image/png;base64,AAAA"]},
    {"role": "assistant", "content": "calling",
     "tool_calls": [{"id": "c1", "name": "lookup", "arguments": '{"q":1}'}], "reasoning": "hmm"},
    {"role": "tool", "content": "ok", "tool_call_id": "c1", "tool_name": "lookup", "tool_status": "succeeded",
     "tool_effect_uncertain": True},
]


def test_write_from_a_list_of_messages():
    w = t.provider_messages_write(RICH)
    assert (w.channel, w.mode) == ("messages", CW.REDUCE)
    assert w.value == RICH_JSON  # arguments stay JSON text; false flags leave their key out
    assert typed_texts(w) == [testing.message_to_text(m) for m in RICH]
    assert not hasattr(w, "typed_messages")


def test_empty_list_and_overwrite():
    w = t.provider_messages_write([], CW.OVERWRITE)
    assert (w.channel, w.value, w.mode) == ("messages", [], CW.OVERWRITE)
    assert typed_texts(w) == []
    assert typed_texts(t.provider_messages_write([], mode=CW.REDUCE)) == []


def test_list_items_are_copied_when_loaded():
    m = message("User", text("before"))
    w = t.provider_messages_write((m,))  # any sequence
    m.parts = [t.Text("after")]
    assert w.value == [{"role": "user", "content": "before"}]
    assert typed_texts(w) == [testing.message_to_text(message("User", text("before")))]


OUTCOMES = {
    "completion": {"completion": {"messages": [{"role": "Assistant", "parts": [text("done")]}]}},
    "failure": {"failure": {"error": {"kind": "RateLimited"},
                            "partial": {"messages": [{"role": "Assistant", "parts": [text("par")]}]}}},
}


@pytest.mark.parametrize("kind, content", [("completion", "done"), ("failure", "par")])
def test_write_from_an_outcome_shares_the_outcome(kind, content):
    outcome = testing.make_outcome(json.dumps(OUTCOMES[kind]))
    address = testing.outcome_messages_address(outcome)
    expected = [testing.message_to_text(m) for m in outcome.messages]
    before = testing.outcome_use_count(outcome)
    w = t.provider_messages_write(outcome, CW.OVERWRITE)
    assert (w.channel, w.mode, w.value) == ("messages", CW.OVERWRITE, [{"role": "assistant", "content": content}])
    assert testing.write_typed_messages(w)[0] == address  # no copy: the outcome's own list
    assert testing.outcome_use_count(outcome) == before + 1
    del outcome
    gc.collect()
    assert typed_texts(w) == expected  # the write alone keeps the outcome alive


def test_copies_share_the_typed_list_and_value_assignment_keeps_it():
    w = t.provider_messages_write([message("User", text("a"))])
    address = testing.write_typed_messages(w)[0]
    copies = [t.ChannelWriteList([w])[0], t.Command("n", [w]).updates[0], t.NodeResult([w]).writes[0]]
    assert all(testing.write_typed_messages(c)[0] == address for c in copies)
    w.value = ["edited"]
    assert w.value == ["edited"] and testing.write_typed_messages(w)[0] == address
    assert testing.write_typed_messages(CW("messages", [])) is None


def test_none_is_an_empty_outcome():
    with pytest.raises(ValueError, match="^Provider returned no owned outcome$"):
        t.provider_messages_write(None)


def test_unprojectable_role_builds_nothing():
    with pytest.raises(ValueError, match="^Invalid typed message role$"):
        t.provider_messages_write([message("User", text("ok")), t.ProviderMessage(t.ProviderRole(7))])


@pytest.mark.parametrize(
    "args",
    [([t.ChatMessage()],), ([message()], 1), ("messages",), ([message(), "x"],), (5,)],
    ids=["chat-messages", "int-mode", "str", "mixed-list", "int"],
)
def test_wrong_arguments_raise_type_error(args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        t.provider_messages_write(*args)
