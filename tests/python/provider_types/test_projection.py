import json

import pytest

from tarvello_engine import _tarvello as t

from support import GIF, JPEG, PNG, WEBP, b64

PNG_URL = "data:image/png;base64," + b64(PNG)


def chat(role="user", content="", **fields):
    message = t.ChatMessage(role=role, content=content)
    for key, value in fields.items():
        setattr(message, key, value)
    return message


@pytest.mark.parametrize("role,typed", [("system", "System"), ("developer", "Developer"), ("user", "User"),
                                        ("assistant", "Assistant")])
def test_round_trip_roles_text_calls_and_images(role, typed):
    calls = [t.ToolCall("c1", "lookup", '{"q": "z\\u00fcrich", "n": [1, {"deep": true}]}'),
             t.ToolCall("c2", "noop", "{}")]
    message = chat(role, "hello", tool_calls=calls, image_urls=[PNG_URL])
    typed_message = t.portable_message(message)
    assert typed_message.role == getattr(t.ProviderRole, typed)
    assert typed_message.id == "" and typed_message.native is None
    parts = typed_message.parts
    assert [type(p) for p in parts] == [t.Text, t.ProviderImage, t.ProviderToolCall, t.ProviderToolCall]
    assert parts[2].input == {"q": "zürich", "n": [1, {"deep": True}]}
    assert parts[2].kind == t.ProviderToolCallKind.ClientExecuted
    assert (parts[1].mime, parts[1].data, parts[1].detail) == ("image/png", b64(PNG), t.ProviderImageDetail.Auto)

    back = t.project_message(typed_message)
    assert (back.role, back.content, back.image_urls) == (role, "hello", [PNG_URL])
    assert [(c.id, c.name, json.loads(c.arguments)) for c in back.tool_calls] == [
        ("c1", "lookup", {"q": "zürich", "n": [1, {"deep": True}]}), ("c2", "noop", {})]
    assert back.reasoning == "" and back.reasoning_details == []


@pytest.mark.parametrize("status,is_error", [("", False), ("succeeded", False), ("failed", True),
                                             ("SUCCEEDED", True), ("timeout", True)])
def test_round_trip_tool_results(status, is_error):
    message = chat("tool", "42", tool_call_id="c1", tool_name="lookup", tool_status=status,
                   tool_retryable=True, tool_effect_uncertain=True)
    typed_message = t.portable_message(message)
    (result,) = typed_message.parts
    assert (result.tool_use_id, result.content, result.is_error) == ("c1", "42", is_error)
    assert (result.host.name, result.host.status, result.host.retryable, result.host.effect_uncertain) == (
        "lookup", status, True, True)
    back = t.project_message(typed_message)
    assert (back.role, back.content, back.tool_call_id, back.tool_name, back.tool_status, back.tool_retryable,
            back.tool_effect_uncertain) == ("tool", "42", "c1", "lookup", status, True, True)


def test_user_with_nothing_gives_no_parts():
    assert t.portable_message(chat("user")).parts == []


def test_image_parameters_stay_in_the_mime():
    url = "data:image/png;charset=x;base64," + b64(PNG)
    (image,) = t.portable_message(chat("user", image_urls=[url])).parts
    assert image.mime == "image/png;charset=x"


def deep_object(depth):
    text = "1"
    for _ in range(depth):
        text = '{"a":' + text + "}"
    return text


REASONING = "Portable projection cannot import native reasoning authority"
ROLE = "Invalid portable message role"
TOOL = "Portable tool result cannot contain calls or images"
URL = "Portable images require admitted inline base64, not URL fetching"
IMAGE = "Invalid portable inline image"
ARGS = "Portable tool call requires admitted object arguments"


@pytest.mark.parametrize("message,error", [
    (chat("Wizard", reasoning=" "), REASONING),
    (chat("user", reasoning_details=[{"type": "x"}]), REASONING),
    (chat("User"), ROLE),
    (chat(""), ROLE),
    (chat("tool", tool_calls=[t.ToolCall("c", "f", "{}")]), TOOL),
    (chat("tool", image_urls=[PNG_URL]), TOOL),
    (chat("user", image_urls=["https://example.invalid/cat.png"]), URL),
    (chat("user", image_urls=["file:///etc/passwd"]), URL),
    (chat("user", image_urls=[""]), URL),
    (chat("user", image_urls=["data:image/png," + b64(PNG)]), URL),
    (chat("user", image_urls=["data:image/png;base64,"]), IMAGE),
    (chat("user", image_urls=["data:image/png;base64," + b64(JPEG)]), IMAGE),
    (chat("user", image_urls=["data:image/png;base64,not base64!"]), IMAGE),
    (chat("user", image_urls=["data:text/html;base64," + b64(b"<script>")]), IMAGE),
    (chat("assistant", tool_calls=[t.ToolCall("c", "f", "[1]")]), ARGS),
    (chat("assistant", tool_calls=[t.ToolCall("c", "f", '"s"')]), ARGS),
    (chat("assistant", tool_calls=[t.ToolCall("c", "f", "3")]), ARGS),
    (chat("assistant", tool_calls=[t.ToolCall("c", "f", "{")]), ARGS),
    (chat("assistant", tool_calls=[t.ToolCall("c", "f", "")]), ARGS),
    (chat("assistant", tool_calls=[t.ToolCall("c", "f", '{"a":1,"a":2}')]), ARGS),
    (chat("assistant", tool_calls=[t.ToolCall("c", "f", '{"a":"' + "x" * 1048576 + '"}')]), ARGS),
    (chat("assistant", tool_calls=[t.ToolCall("c", "f", deep_object(65))]), ARGS),
])
def test_portable_refusals(message, error):
    with pytest.raises(ValueError, match="^" + error + "$"):
        t.portable_message(message)


def test_object_arguments_at_the_depth_limit_are_admitted():
    (call,) = t.portable_message(chat("assistant", tool_calls=[t.ToolCall("c", "f", deep_object(64))])).parts
    assert isinstance(call.input, dict)


def test_project_drops_what_chat_cannot_carry():
    server_call = t.ProviderToolCall()
    server_call.kind = t.ProviderToolCallKind.ServerExecuted
    server_call.input = {}
    client_call = t.ProviderToolCall()
    client_call.id, client_call.name, client_call.input = "c", "f", {}
    no_input = t.ProviderToolCall()
    list_input = t.ProviderToolCall()
    list_input.input = [1]
    parts = [t.Text("a"), server_call, t.Refusal(), t.Thinking("because "), t.Text("b"), client_call, no_input,
             list_input, t.Thinking("so"), t.Reasoning(), t.Opaque(), t.Thought(), t.RedactedThinking()]
    back = t.project_message(t.ProviderMessage(t.ProviderRole.Assistant, parts))
    assert (back.content, back.reasoning) == ("ab", "because so")
    assert [(c.id, c.name, c.arguments) for c in back.tool_calls] == [("c", "f", "{}")]
    assert back.reasoning_details == []


def test_project_tool_results():
    failed = t.ProviderToolResult("c1", "boom", True)
    back = t.project_message(t.ProviderMessage(t.ProviderRole.Tool, [failed]))
    assert (back.tool_call_id, back.content, back.tool_status) == ("c1", "boom", "failed")
    failed.host = t.ToolResultHostMetadata()
    back = t.project_message(t.ProviderMessage(t.ProviderRole.Tool, [failed, t.ProviderToolResult("c2", "ok")]))
    assert (back.tool_call_id, back.content, back.tool_status) == ("c2", "boomok", "succeeded")


def test_project_refuses_unknown_roles():
    with pytest.raises(ValueError, match="^Invalid typed message role$"):
        t.project_message(t.ProviderMessage(t.ProviderRole(7)))
