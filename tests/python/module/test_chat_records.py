import pytest

from tarvello_engine import _tarvello as t


def test_defaults():
    m = t.ChatMessage()
    assert (m.role, m.content, m.tool_call_id, m.tool_name, m.tool_status, m.reasoning) == ("",) * 6
    assert m.reasoning_details == [] and m.image_urls == [] and len(m.tool_calls) == 0
    assert m.tool_retryable is False and m.tool_effect_uncertain is False
    assert t.ChatTool().parameters is None
    assert t.ChatTool("lookup").parameters == {}
    assert t.GeneratedArtifact().metadata == {}
    assert (t.ToolCall().id, t.ToolCall().name, t.ToolCall().arguments) == ("", "", "")


def test_keyword_constructor():
    m = t.ChatMessage(role="tool", content="42", tool_call_id="c1", tool_name="calc",
                      image_urls=("data:image/png;base64,AA==",))
    assert (m.role, m.content, m.tool_call_id, m.tool_name) == ("tool", "42", "c1", "calc")
    assert m.image_urls == ["data:image/png;base64,AA=="]
    assert m.tool_status == "" and m.reasoning_details == []
    call = t.ToolCall("1", "f", "not json")  # arguments are not parsed here
    assert call.arguments == "not json"


def test_tool_calls_is_live_and_not_shared_between_messages():
    a, b = t.ChatMessage("assistant", "x"), t.ChatMessage("assistant", "y")
    a.tool_calls.append(t.ToolCall("1"))
    assert len(a.tool_calls) == 1 and len(b.tool_calls) == 0
    a.tool_calls[0].name = "renamed"
    assert a.tool_calls[0].name == "renamed"
    source = t.ToolCallList([t.ToolCall("2")])
    b.tool_calls = source
    source.append(t.ToolCall("3"))
    assert [c.id for c in b.tool_calls] == ["2"]


def test_image_urls_and_json_fields_are_copies():
    m = t.ChatMessage()
    m.image_urls.append("data:x")
    assert m.image_urls == []
    details = [{"k": 1}]
    m.reasoning_details = details
    details.append(2)
    first = m.reasoning_details
    first.append("changed")
    assert m.reasoning_details == [{"k": 1}] and m.reasoning_details is not first
    tool = t.ChatTool("n", "d", {"type": "object"})
    tool.parameters["type"] = "changed"
    assert tool.parameters == {"type": "object"}
    art = t.GeneratedArtifact()
    meta = {"a": [1]}
    art.metadata = meta
    meta["a"].append(2)
    assert art.metadata == {"a": [1]}


def test_strings_accept_bytes_and_reads_decode_strictly():
    call = t.ToolCall()
    call.name = b"bytes-name"
    assert call.name == "bytes-name"
    call.id = bytearray(b"ba")
    assert call.id == "ba"
    call.arguments = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        call.arguments


@pytest.mark.parametrize(
    "record, field, value",
    [
        (t.ToolCall(), "name", 3),
        (t.ChatMessage(), "tool_calls", (t.ToolCall(),)),
        (t.ChatMessage(), "image_urls", "not a list"),
        (t.ChatMessage(), "content", None),
    ],
)
def test_bad_assignments_raise_type_error_and_keep_the_old_value(record, field, value):
    before = getattr(record, field)
    with pytest.raises(TypeError):
        setattr(record, field, value)
    after = getattr(record, field)
    assert (list(after) if field == "tool_calls" else after) == (list(before) if field == "tool_calls" else before)


def test_booleans_take_truth_values_and_no_extra_attributes():
    m = t.ChatMessage()
    m.tool_retryable = 1
    assert m.tool_retryable is True
    m.tool_retryable = None
    assert m.tool_retryable is False
    with pytest.raises(AttributeError):
        m.colour = "blue"
    assert t.ChatMessage.__doc__ == "Portable graph message projection; not native replay custody."
