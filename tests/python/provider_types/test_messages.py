import json

import pytest

from tarvello_engine import _tarvello as t

from support import GIF, JPEG, PNG, WEBP, b64


def test_defaults():
    message = t.ProviderMessage()
    assert (message.role, message.id, message.parts, message.native, message.wire_output) == (
        t.ProviderRole.Assistant, "", [], None, None)
    with pytest.raises(AttributeError):
        message.native = None
    with pytest.raises(AttributeError):
        message.wire_output = {}


def test_parts_are_copies_and_keep_their_classes():
    image = t.ProviderImage("image/png", b64(PNG))
    message = t.ProviderMessage(t.ProviderRole.User, [t.Text("a"), image, t.Thought()], "m1")
    parts = message.parts
    assert [type(p) for p in parts] == [t.Text, t.ProviderImage, t.Thought]
    parts.append(t.Text("lost"))
    parts[0].value = "changed"
    assert len(message.parts) == 3 and message.parts[0].value == "a"
    message.parts = (t.Refusal(), t.Text("b"))
    assert [type(p) for p in message.parts] == [t.Refusal, t.Text]


class MyText(t.Text):
    pass


@pytest.mark.parametrize("bad", ["text", b"text", [t.Text("a"), t.ToolResultHostMetadata()], [{"value": "a"}], 5])
def test_refused_parts_leave_the_message(bad):
    message = t.ProviderMessage(parts=[t.Text("keep")])
    with pytest.raises(TypeError):
        message.parts = bad
    assert [p.value for p in message.parts] == ["keep"]
    with pytest.raises(TypeError):
        t.ProviderMessage(parts=bad)


def test_subclass_counts_as_its_part_class():
    message = t.ProviderMessage(parts=[MyText("sub")])
    assert type(message.parts[0]) is t.Text and message.parts[0].value == "sub"


def test_role_must_be_a_member():
    message = t.ProviderMessage()
    with pytest.raises(TypeError):
        message.role = 2
    with pytest.raises(TypeError):
        t.ProviderMessage(t.ProviderToolCallKind.ClientExecuted)
    message.role = t.ProviderRole.Tool
    assert message.role == t.ProviderRole.Tool


NATIVE_MESSAGE = {
    "id": "m9", "role": "Assistant", "parts": [{"type": "text", "value": "hi"}],
    "native": {"family": "responses", "model": "m-1", "complete": True, "items": [{"type": "message"}]},
    "wire_output": {"id": "out", "n": 1},
}


def test_native_state_and_wire_output_survive_edits(testing):
    message = testing.make_message(json.dumps(NATIVE_MESSAGE))
    assert message.wire_output == {"id": "out", "n": 1}
    message.parts = []
    message.role = t.ProviderRole.User
    native = message.native
    assert native.complete is True
    del message
    assert native.complete is True
    with pytest.raises(AttributeError):
        native.complete = False


def test_codec_round_trip_of_every_part(testing):
    parts = [
        {"type": "text", "value": "a"},
        {"type": "refusal", "text": "no", "raw_code": "R"},
        {"type": "tool_call", "id": "c", "name": "f", "kind": "ServerExecuted", "input": {"x": [1]},
         "wire_type": "w", "wire_metadata": {"m": None}},
        {"type": "invalid_tool_call", "id": "i", "name": "g", "kind": "ClientExecuted", "raw_fragment": "{",
         "reason": "Truncated", "wire_type": ""},
        {"type": "thinking", "text": "t", "signature": None},
        {"type": "redacted_thinking", "data": "d"},
        {"type": "server_tool_result", "tool_use_id": "s", "wire_type": "", "content": [1, "two"]},
        {"type": "tool_result", "tool_use_id": "c", "content": "r", "is_error": True,
         "host": {"name": "f", "status": "failed", "retryable": True, "effect_uncertain": False}},
        {"type": "reasoning", "id": "r", "summary": ["s"], "encrypted_content": None, "status": "done",
         "content": []},
        {"type": "opaque", "wire_type": "x"},
        {"type": "image", "mime": "image/png", "data": b64(PNG), "detail": "High"},
        {"type": "thought", "summary": [], "signature": "sig"},
    ]
    message = {"id": "m", "role": "Tool", "parts": parts}
    built = testing.make_message(json.dumps(message))
    assert json.loads(testing.message_to_text(built)) == message
    # Through Python and back: the copies read out of the message carry the same values.
    rebuilt = t.ProviderMessage(built.role, built.parts, built.id)
    assert json.loads(testing.message_to_text(rebuilt)) == message


@pytest.mark.parametrize("bad", [
    {"role": "Wizard"},
    {"parts": [{"type": "video"}]},
    {"parts": [{"type": "text", "value": 1}]},
    {"parts": [{"type": "text", "value": "a", "colour": "red"}]},
    {"native": {"family": "nope"}},
])
def test_codec_refuses_malformed_messages(testing, bad):
    with pytest.raises(ValueError):
        testing.make_message(json.dumps(bad))
