import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarvello_engine import _tarvello as t

LIMIT = 1048576
ERROR = "^Invalid or oversized SDK JSON data$"


def nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def test_size_limit_keeps_the_old_value():
    call = t.ProviderToolCall()
    call.input = {"old": True}
    # '"' + payload + '"' is exactly the limit, then one byte over it.
    call.wire_metadata = "x" * (LIMIT - 2)
    assert len(call.wire_metadata) == LIMIT - 2
    with pytest.raises(ValueError, match=ERROR):
        call.input = "x" * (LIMIT - 1)
    assert call.input == {"old": True}


def test_depth_limit_keeps_the_old_value():
    call = t.ProviderToolCall()
    call.input = nested(64)
    assert call.input == nested(64)
    with pytest.raises(ValueError, match=ERROR):
        call.input = nested(65)
    with pytest.raises(ValueError, match=ERROR):
        call.input = {"a": nested(64)}
    assert call.input == nested(64)


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), {"a": [1, float("nan")]}],
                         ids=["nan", "inf", "-inf", "nested"])
def test_non_finite_numbers_are_refused_not_nulled(value):
    call = t.ProviderToolCall()
    call.input = {"old": 1}
    with pytest.raises(ValueError, match=ERROR):
        call.input = value
    assert call.input == {"old": 1}


def test_conversion_errors_pass_through_unchanged():
    call = t.ProviderToolCall()
    call.input = {"old": 1}
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError) as info:
        call.input = loop
    assert "SDK JSON" not in str(info.value)
    assert call.input == {"old": 1}


def test_null_root_reads_as_none(vendor):
    # Only the SDK makes a document whose root is null: here, from a tool
    # call whose arguments are the JSON text null.
    call = {"id": "call_1", "type": "function", "function": {"name": "f", "arguments": "null"}}
    vendor.script({"body": {"id": "c", "object": "chat.completion", "model": "m", "choices": [
        {"index": 0, "message": {"role": "assistant", "content": None, "tool_calls": [call]},
         "finish_reason": "tool_calls"}]}})
    source = {"id": "v", "family": "openai.chat", "revision": 1, "base_url": vendor.base_url + "/v1"}
    provider = t.SchemaProvider(t.load_provider_descriptor(json.dumps(source)), t.ProviderRuntimeOptions("k", 20000))
    message = t.ChatMessage()
    message.role, message.content = "user", "hi"
    outcome = provider.invoke(t.make_provider_request(provider, "m", [t.portable_message(message)]))
    [part] = outcome.completion.messages[0].parts
    assert isinstance(part, t.ProviderToolCall) and part.input is None


@pytest.mark.parametrize("text", [
    "", " ", "[1,]", "{\"a\":1,}", "// c\n1", "[1] 2", "NaN", "Infinity", "01", "1.", "'a'",
    "{\"a\":1,\"a\":2}", "\"\\ud800\"", "\xef\xbb\xbf1", "123456789012345678901234567890", "1e400",
    "\"\x01\"", "{\"a\":1}\x00garbage", "[1]\x00", "1 \x00", "\x00",
])
def test_parser_is_strict(testing, text):
    with pytest.raises(ValueError):
        testing.sdk_json_parse(text)


def test_parser_refuses_invalid_utf8(testing):
    with pytest.raises(ValueError):
        testing.sdk_json_parse(b'"\xc3\x28"')
    assert json.loads(testing.sdk_json_parse('"\\ud83d\\ude00"')) == "\U0001F600"


def test_parser_limits(testing):
    assert testing.sdk_json_parse(json.dumps(nested(64)))
    with pytest.raises(ValueError):
        testing.sdk_json_parse(json.dumps(nested(65)))
    assert testing.sdk_json_parse(" " * (LIMIT - 1) + "1") == b"1"
    with pytest.raises(ValueError):
        testing.sdk_json_parse(" " * LIMIT + "1")


json_values = st.recursive(
    st.none() | st.booleans() | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.floats(allow_nan=False, allow_infinity=False) | st.text(),
    lambda children: st.lists(children, max_size=5) | st.dictionaries(st.text(max_size=8), children, max_size=5),
    max_leaves=30,
)


@settings(max_examples=300, deadline=None)
@given(value=json_values, indent=st.sampled_from([None, 0, 2]), ascii=st.booleans())
def test_parser_agrees_with_python_on_documents(testing, value, indent, ascii):
    text = json.dumps(value, indent=indent, ensure_ascii=ascii)
    assert json.loads(testing.sdk_json_parse(text)) == json.loads(text)


@settings(max_examples=300, deadline=None)
@given(text=st.text(alphabet=st.sampled_from(list('{}[]:,"\\ 0123456789.eE+-truefalsnu\u00e9')), max_size=20))
def test_whatever_the_parser_admits_python_reads_the_same(testing, text):
    try:
        admitted = testing.sdk_json_parse(text)
    except ValueError:
        return
    assert json.loads(admitted) == json.loads(text)


def test_reads_are_fresh_and_non_ascii_survives():
    part = t.Opaque()
    part.wire_metadata = {"name": "日本語 ☃", 1: "int key"}
    first, second = part.wire_metadata, part.wire_metadata
    assert first == second and first is not second
    assert first["name"] == "日本語 ☃"
